// The resource file object: holds the stream the path front end hands out for a path, or a
// local file stream it opened or created itself, and forwards the stream operations to it.
#pragma once

#include "IResFile.h"
#include "VellClass.h"

class ResFile : public IResFile {
  VELL_CLASS(ResFile, IResFile)

 public:
  virtual ~ResFile();

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int32_t Seek(int32_t offset, int32_t origin) override;
  int32_t GetPosition() override;
  int32_t GetSize() override;
  bool LockData(void** data, int32_t sizeHint) override;
  bool UnlockData() override;

  bool Open(const char* path, bool readonly) override;
  bool Close() override;
  bool OpenW(const std::wstring& path, bool readonly) override;
  bool CreateW(const std::wstring& path) override;
  bool FileExistsW(const std::wstring& path) override;
  bool Reserved1(int32_t) override { return false; }
  bool Reserved2() override { return false; }

  IVellStream* HeldStream() const { return m_stream; }

 private:
  void Hold(IVellStream* stream);

  IVellStream* m_stream = nullptr;  // one reference; null while closed
};
