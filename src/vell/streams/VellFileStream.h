// The stream over one local file, and the whole-file reads. Every blocking call lets go of the
// interpreter lock where the calling thread holds it.
#pragma once

#include <cstdint>
#include <string>

#include "IVellResMan.h"
#include "IVellStream.h"
#include "VellClass.h"
#include "ZorFile.h"

class VellFileStream : public IVellStream {
  VELL_CLASS(VellFileStream, IVellStream)

 public:
  virtual ~VellFileStream();

  // Neither closes a file the stream already holds: callers use a fresh stream.
  bool Open(const std::wstring& path, int32_t openMode, int32_t shareMode);
  bool Create(const std::wstring& path);
  void Close();
  bool IsOpen() const { return m_file >= 0; }

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  // 1 when the position was set, -1 when not (also without a file).
  int32_t Seek(int32_t offset, int32_t origin) override;
  int32_t GetPosition() override;
  int32_t GetSize() override;
  bool LockData(void** data, int32_t sizeHint) override;
  bool UnlockData() override;

  // The whole file into contents; the error text, empty on success.
  std::string ReadEntireFile(const std::wstring& path, std::string& contents);
  // The same on a worker while the calling tasklet waits, where it may block.
  std::string ReadEntireFileWithYield(const std::wstring& path, std::string& contents);
  // The whole file into a buffer that allocate(context, size) provides (null: no memory).
  using Allocate = char* (*)(void* context, int32_t size);
  std::string ReadEntireFileInto(const std::wstring& path, Allocate allocate, void* context,
                                 int32_t& bytesRead);

 private:
  // Reads until count bytes arrived or the file ends; -1 when a read failed.
  int32_t ReadFully(char* buffer, int32_t count);

  int32_t m_file = -1;
  char* m_data = nullptr;
  uint32_t m_size = 0;
};

// Carries a whole-file read of a resource path into a memory stream to a worker (the read of
// GetFileContents): through a resource file, so every file system and language variant apply.
class VellMemStreamReader final : public IVellResManBackgroundCall {
 public:
  explicit VellMemStreamReader(const std::wstring& path) : m_path(path) {}
  ~VellMemStreamReader();
  void Execute() override;

  const std::string& Error() const { return m_error; }
  // The memory stream with its reference, for the caller (null once taken).
  IVellStream* TakeStream();

 private:
  std::wstring m_path;
  IVellStream* m_stream = nullptr;
  std::string m_error;
};
