// The resource file: a stream opened by resource path through whichever file system serves it,
// or created for writing on the local disk.
#pragma once

#include <string>

#include "IVellStream.h"

class IResFile : public IVellStream {
 public:
  VELL_INTERFACE_ID(IResFile)

  virtual bool Open(const char* path, bool readonly) = 0;
  virtual bool Close() = 0;
  virtual bool OpenW(const std::wstring& path, bool readonly) = 0;
  virtual bool CreateW(const std::wstring& path) = 0;
  virtual bool FileExistsW(const std::wstring& path) = 0;
  // Kept for the slot order; both always answer false.
  virtual bool Reserved1(int32_t value) = 0;
  virtual bool Reserved2() = 0;

 protected:
  ~IResFile() = default;
};
