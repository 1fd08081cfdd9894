/*
 * Reads small kernel files in two ways, once through a fresh descriptor or repeatedly through a
 * held one, and finds numbers in their lines. Held files share one lock and a fork counter, which
 * tells Read when a descriptor was inherited from the parent and must be opened again.
 */
#include "PlatformProcFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>

bool PlatformReadSmallFile(const char* path, std::string& contents, size_t limit) {
  contents.clear();
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  bool ok = true;
  while (contents.size() < limit) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    // A file longer than the limit is cut there and still counts as success; after a read error
    // the contents keep what had arrived.
    contents.append(buffer, std::min(static_cast<size_t>(got), limit - contents.size()));
  }
  close(fd);
  return ok;
}

bool PlatformFindLineNumber(std::string_view text, std::string_view name, uint64_t& value) {
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    // The first line that starts with the name decides, even if no number follows. In "MemTotal:
    // 16 kB" parsing starts at 11 and stops at the space before the unit.
    if (line.substr(0, name.size()) == name) {
      size_t p = name.size();
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
      const auto [next, error] = std::from_chars(line.data() + p, line.data() + line.size(), value);
      return error == std::errc() && next != line.data() + p;
    }
    at = end + 1;
  }
  return false;
}

namespace {

// Bumped in every child after fork: a held /proc/self file of the parent names the parent.
std::atomic<uint32_t> s_forks{0};

void CountFork() {
  s_forks.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

size_t PlatformHeldProcFile::Read(char* buffer, size_t size) {
  static std::mutex s_lock;
  // Registered once, before any descriptor is opened here, so no held file can miss a fork.
  static const bool s_watched = (pthread_atfork(nullptr, nullptr, &CountFork), true);
  (void)s_watched;
  std::lock_guard<std::mutex> hold(s_lock);
  const uint32_t forks = s_forks.load(std::memory_order_relaxed);
  if (m_fd < 0 || m_forks != forks) {
    // This closes only the child's copy of the descriptor; the parent's stays open.
    if (m_fd >= 0) close(m_fd);
    m_fd = open(m_path, O_RDONLY | O_CLOEXEC);
    m_forks = forks;
    if (m_fd < 0) return 0;
  }
  // A procfs file comes whole in one read when the buffer holds it: a short read is its end.
  size_t length = 0;
  while (length < size) {
    // Reading by explicit offset starts from the beginning on every call without a seek.
    const ssize_t got = pread(m_fd, buffer + length, size - length, static_cast<off_t>(length));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const bool whole = static_cast<size_t>(got) < size - length;
    length += static_cast<size_t>(got);
    if (whole) break;
  }
  return length;
}
