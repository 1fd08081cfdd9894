// Reading the kernel's small text files (/proc, /sys, /etc) and the "Name: value" lines in them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The whole file, at most limit bytes; false when it cannot be opened or read.
bool PlatformReadSmallFile(const char* path, std::string& contents, size_t limit = 1 << 20);

// The number after "name" at the start of a line ("MemTotal:" in "MemTotal:  16 kB");
// false when no line starts with it or no number follows.
bool PlatformFindLineNumber(std::string_view text, std::string_view name, uint64_t& value);

// A procfs file held open and read again with pread, which spares the path lookup of every
// open; reopened in a child after fork (a /proc/self file names the process that opened it).
// Thread-safe.
class PlatformHeldProcFile {
 public:
  explicit PlatformHeldProcFile(const char* path) : m_path(path) {}
  // The file's contents into the buffer (at most size bytes); 0 when it cannot be read.
  size_t Read(char* buffer, size_t size);

 private:
  const char* m_path;
  int m_fd = -1;
  uint32_t m_forks = 0;
};
