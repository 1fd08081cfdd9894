// Whole-file reads and atomic whole-file writes.
#include "PlatformAtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

int64_t PlatformFileSize(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return -1;
  return static_cast<int64_t>(info.st_size);
}

int64_t PlatformReadFully(int fd, void* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = read(fd, static_cast<char*>(buffer) + done, size - done);
    // A signal before any byte arrived is no error; the same read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

bool PlatformReadToEnd(int fd, std::string& out, size_t limit) {
  constexpr size_t kPiece = 64 * 1024;
  out.clear();
  for (;;) {
    const size_t at = out.size();
    // With a limit of 10, the first read asks for 11 bytes. If 10 arrive, the next asks for 1 and
    // gets 0 at the end, which succeeds; if 11 arrive, this check fails with EFBIG.
    if (at > limit) {
      out.clear();
      errno = EFBIG;
      return false;
    }
    // One byte past the limit tells a file of exactly the limit from a longer one.
    out.resize(at + std::min(kPiece, limit + 1 - at));
    const ssize_t got = read(fd, out.data() + at, out.size() - at);
    if (got < 0 && errno == EINTR) {
      out.resize(at);
      continue;
    }
    if (got < 0) {
      out.clear();
      return false;
    }
    // Cuts off the zero bytes that resize added beyond what was read.
    out.resize(at + static_cast<size_t>(got));
    if (got == 0) return true;
  }
}

namespace {

// Writes everything over short writes; false with errno, or with errno 0 when the device
// stopped taking bytes.
bool WriteFully(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t put = write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A write that returns 0 sets no errno, so a stale value is cleared to mark this case for
      // the caller.
      if (put == 0) errno = 0;
      return false;
    }
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

PlatformAtomicWriteResult PlatformWriteFileAtomically(const std::string& path, const void* data,
                                                      size_t size) {
  static std::atomic<uint32_t> s_serial{0};
  PlatformAtomicWriteResult result;
  char suffix[48];
  // Process id and serial keep concurrent writers apart: the first write of "a/b" in process 12
  // uses "a/b.12.0.tmp". Staying in the same directory lets rename work within one file system.
  std::snprintf(suffix, sizeof suffix, ".%d.%u.tmp", static_cast<int>(getpid()), s_serial++);
  const std::string temporary = path + suffix;
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  // A replaced file keeps its permissions.
  struct stat existing;
  // The mode given to open is reduced by the umask, while fchmod sets the old bits exactly.
  if (stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
    fchmod(fd, existing.st_mode & 07777);
  bool ok = WriteFully(fd, static_cast<const char*>(data), size);
  if (!ok && errno == 0) result.shortWrite = true;
  // The flush must precede the rename, or a crash could leave the final name on incomplete data.
  ok = ok && fsync(fd) == 0;
  if (!ok && !result.shortWrite) result.error = errno;
  // The descriptor is closed even after a failure, but then its error is ignored so that the first
  // one is reported.
  if (close(fd) != 0 && ok) {
    ok = false;
    result.error = errno;
  }
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    result.error = errno;
  }
  if (!ok) unlink(temporary.c_str());
  return result;
}
