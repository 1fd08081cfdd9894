// Objects that keep a byte block per member of value type 25 and hand it to the readers and
// writers themselves.
#pragma once

#include <cstdint>

#include "IRoot.h"

class ICustomPersist : public IRoot {
 public:
  VELL_INTERFACE_ID(ICustomPersist)

  // The block to write for the member; given back through ReleaseBlock.
  virtual bool GetBlock(const char* memberName, const void** data, uint32_t* size) = 0;
  virtual void ReleaseBlock(const void* data) = 0;
  // A buffer of size bytes for a block being read (null refuses it).
  virtual void* AllocateBlock(const char* memberName, uint32_t size) = 0;
  // The filled buffer from AllocateBlock; the object takes it over.
  virtual void CommitBlock(const char* memberName, void* buffer, uint32_t size) = 0;

 protected:
  ~ICustomPersist() = default;
};
