// Path kinds through stat.
#include "PlatformPathKind.h"

#include <sys/stat.h>

// Any stat failure counts as missing, a permission error included; devices and sockets count as
// files.
PlatformPathKind PlatformGetPathKind(const char* path) {
  struct stat info;
  if (stat(path, &info) != 0) return PlatformPathKind::Missing;
  return S_ISDIR(info.st_mode) ? PlatformPathKind::Directory : PlatformPathKind::File;
}
