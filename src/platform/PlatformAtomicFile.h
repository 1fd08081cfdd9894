// Whole-file reads and atomic whole-file writes on descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The size of an open file, or -1 (errno set).
int64_t PlatformFileSize(int fd);
// Reads until size bytes or the end of the file, over short reads; the count read, or -1
// (errno set).
int64_t PlatformReadFully(int fd, void* buffer, size_t size);
// Reads from the position to the end into out, for files whose reported size of 0 is not
// theirs (pipes, devices, the kernel's generated files in /proc); false with errno on a read
// error, or with EFBIG when more than limit bytes are there.
bool PlatformReadToEnd(int fd, std::string& out, size_t limit);

struct PlatformAtomicWriteResult {
  int error = 0;            // errno of the failed step, 0 on success
  bool shortWrite = false;  // the device took fewer bytes than given without an error
};
// Writes the data to a temporary file beside path, flushes it to the disk and renames it over
// path: the file is either the old one or the new one, never a part of either.
PlatformAtomicWriteResult PlatformWriteFileAtomically(const std::string& path, const void* data,
                                                      size_t size);
