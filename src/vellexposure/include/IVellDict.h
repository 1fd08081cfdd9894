// The object dictionary's interface: text keys to object references.
#pragma once

#include <cstdint>

#include "IRoot.h"

class IVellDict : public IRoot {
 public:
  VELL_INTERFACE_ID(IVellDict)

  virtual int32_t Count() = 0;
  // No reference added; null when the key is absent.
  virtual IRoot* Get(const char* key) = 0;
  // Stores, replaces or (item null) removes.
  virtual bool Set(const char* key, IRoot* item) = 0;
  // The key at that position of the entry order (owned by the dictionary), or null.
  virtual const char* GetAt(int32_t index) = 0;

 protected:
  ~IVellDict() = default;
};
