// Path kinds and file sizes through stat.
#include "PlatformFileInfo.h"

#include <sys/stat.h>

PlatformPathKind PlatformGetPathKind(const char* path) {
  struct stat info;
  // Any stat failure reads as Missing, so a dangling link or a folder without search permission
  // does too.
  if (stat(path, &info) != 0) return PlatformPathKind::Missing;
  // Devices, sockets and pipes count as File.
  return S_ISDIR(info.st_mode) ? PlatformPathKind::Directory : PlatformPathKind::File;
}

int64_t PlatformGetOpenFileSize(int file) {
  struct stat info;
  if (file < 0 || fstat(file, &info) != 0) return -1;
  return static_cast<int64_t>(info.st_size);
}
