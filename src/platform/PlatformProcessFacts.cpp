// Process facts from the kernel and the dynamic loader.
#include "PlatformProcessFacts.h"

#include <climits>

#include <dlfcn.h>
#include <unistd.h>

// The buffer starts zeroed and gethostname is given one byte less than its size, so the last byte
// stays zero and the name is terminated even when it is cut.
std::string PlatformComputerName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string PlatformExecutablePath() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  // readlink neither terminates nor reports truncation, so a completely filled buffer is treated
  // as a cut path and gives an empty result.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return {};
  return std::string(path, static_cast<size_t>(length));
}

std::string PlatformLibraryPathOf(const void* address) {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

uintptr_t PlatformLibraryBaseOf(const void* address) {
  Dl_info info{};
  if (!dladdr(address, &info)) return 0;
  return reinterpret_cast<uintptr_t>(info.dli_fbase);
}
