// The stream interfaces: the core's plain byte stream, the engine's counted stream with access
// to its whole contents, the memory stream's buffer attachment, and memory accounting.
#pragma once

#include <cstdint>

#include "IRoot.h"

// Five operations and nothing else: code that only moves bytes takes one of these. Sizes and
// positions are 32-bit; -1 means failure (or, as a Read count, everything that is left).
class IZorStream {
 public:
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  // Origin 0 start, 1 current position, any other value the end; the result is the stream's.
  virtual int32_t Seek(int32_t offset, int32_t origin) = 0;
  virtual int32_t GetPosition() = 0;
  virtual int32_t GetSize() = 0;

 protected:
  ~IZorStream() = default;
};

// Every engine stream: counted, and usable as an IZorStream without a query.
class IVellStream : public IRoot, public IZorStream {
 public:
  VELL_INTERFACE_ID(IVellStream)

  // The whole contents as one block, valid until UnlockData. The hint is the expected size.
  virtual bool LockData(void** data, int32_t sizeHint) = 0;
  virtual bool UnlockData() = 0;

 protected:
  ~IVellStream() = default;
};

class IVellMemStream : public IVellStream {
 public:
  VELL_INTERFACE_ID(IVellMemStream)

  // Null: a new owned buffer of size bytes (contents unspecified). Otherwise the caller's
  // buffer, read and overwritten in place but never freed, moved or grown.
  virtual bool SetBuffer(void* buffer, uint32_t size) = 0;

 protected:
  ~IVellMemStream() = default;
};

// Objects whose memory the object caches may account for.
class ICacheable : public IRoot {
 public:
  VELL_INTERFACE_ID(ICacheable)

  virtual bool IsMemoryUsageKnown() = 0;
  virtual uint32_t GetMemoryUsage() = 0;

 protected:
  ~ICacheable() = default;
};
