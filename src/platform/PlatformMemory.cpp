#include "PlatformMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <charconv>
#include <cstring>
#include <string_view>

#include "PlatformProcFile.h"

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

// From statm, held open: resident and shared (file and shared memory) pages; resident less
// shared is the anonymous part. Only exact where nothing can be swapped out.
bool FromStatm(uint64_t& residentBytes, uint64_t& privateBytes) {
  static PlatformHeldProcFile s_statm("/proc/self/statm");
  char buffer[256];
  const size_t length = s_statm.Read(buffer, sizeof buffer);
  const char* p = buffer;
  const char* end = buffer + length;
  uint64_t pages[3] = {};
  for (uint64_t& value : pages) {
    while (p < end && *p == ' ') ++p;
    const auto [next, error] = std::from_chars(p, end, value);
    if (error != std::errc() || next == p) return false;
    p = next;
  }
  static const uint64_t pageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  residentBytes = pages[1] * pageSize;
  privateBytes = (pages[1] > pages[2] ? pages[1] - pages[2] : 0) * pageSize;
  return true;
}

// Asked of the kernel at most once a second: sysinfo costs as much as the rest of a reading,
// and swap is switched on or off rarely.
bool NoSwap() {
  static std::atomic<int64_t> s_checkedAt{INT64_MIN};
  static std::atomic<bool> s_noSwap{false};
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  const int64_t second = now.tv_sec;
  if (s_checkedAt.load(std::memory_order_acquire) != second) {
    struct sysinfo machine;
    s_noSwap.store(sysinfo(&machine) == 0 && machine.totalswap == 0, std::memory_order_relaxed);
    s_checkedAt.store(second, std::memory_order_release);
  }
  return s_noSwap.load(std::memory_order_relaxed);
}

}  // namespace

bool PlatformReadProcessMemoryCounters(uint64_t& residentBytes, uint64_t& privateBytes) {
  // statm is read several times faster than status and gives the same figures without swap.
  if (NoSwap() && FromStatm(residentBytes, privateBytes)) return true;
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

void PlatformAdviseHugePages(void* block, size_t size) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(kHugePage - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void* PlatformCommitPages(size_t size) {
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void PlatformReleasePages(void* block, size_t size) {
  if (block) munmap(block, size);
}
