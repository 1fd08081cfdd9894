#include "PlatformMemory.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace {

// The value of a "Name:   1234 kB" line of /proc/self/status, in bytes.
bool FindKilobytes(std::string_view status, std::string_view name, uint64_t& bytes) {
  size_t at = 0;
  while ((at = status.find(name, at)) != std::string_view::npos) {
    if (at == 0 || status[at - 1] == '\n') break;
    at += name.size();
  }
  if (at == std::string_view::npos) return false;
  const char* p = status.data() + at + name.size();
  const char* end = status.data() + status.size();
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  uint64_t kilobytes = 0;
  auto [next, error] = std::from_chars(p, end, kilobytes);
  if (error != std::errc() || next == p) return false;
  bytes = kilobytes * 1024;
  return true;
}

}  // namespace

bool PlatformReadProcessMemoryCounters(uint64_t& residentBytes, uint64_t& privateBytes) {
  char buffer[8192];
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t length = 0;
  while (length < sizeof buffer) {
    ssize_t got = read(fd, buffer + length, sizeof buffer - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += static_cast<size_t>(got);
  }
  close(fd);
  const std::string_view status(buffer, length);
  uint64_t resident = 0, anonymous = 0, swapped = 0;
  if (!FindKilobytes(status, "VmRSS:", resident) || !FindKilobytes(status, "RssAnon:", anonymous))
    return false;
  FindKilobytes(status, "VmSwap:", swapped);  // absent without swap support
  residentBytes = resident;
  privateBytes = anonymous + swapped;
  return true;
}

uint64_t PlatformPageFaultCount() {
  rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<uint64_t>(usage.ru_minflt) + static_cast<uint64_t>(usage.ru_majflt);
}
