// The memory stream: a growable buffer of its own, or a buffer the caller provides (read and
// overwritten in place, never freed or grown). Created by class id; used by one thread at a time.
#pragma once

#include <cstdint>

#include "IVellStream.h"
#include "VellClass.h"

class MemStream : public IVellMemStream, public ICacheable {
  VELL_CLASS(MemStream, IVellMemStream)

 public:
  virtual ~MemStream();

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int32_t Seek(int32_t offset, int32_t origin) override;
  int32_t GetPosition() override { return static_cast<int32_t>(m_position); }
  int32_t GetSize() override { return static_cast<int32_t>(m_size); }
  bool LockData(void** data, int32_t sizeHint) override;
  bool UnlockData() override;
  bool SetBuffer(void* buffer, uint32_t size) override;
  bool IsMemoryUsageKnown() override { return true; }
  uint32_t GetMemoryUsage() override { return static_cast<uint32_t>(m_capacity); }

  bool Resize(uint32_t size);
  // The valid bytes, for readers that copy straight out of the stream.
  const char* Data() const { return mData; }

 private:
  bool Grow(uint64_t size);
  // The size or position after an operation; false (nothing changed) past the 32-bit range.
  bool ReachesEnd(uint64_t end);

  char* mData = nullptr;
  uint32_t m_size = 0;
  uint32_t m_capacity = 0;  // bytes the stream allocated itself; 0 for a provided buffer
  uint32_t m_position = 0;
  bool m_locked = false;
  bool m_provided = false;
};
