// File access on descriptors with emulated share modes.
#include "ZorFile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "PlatformFile.h"
#include "ZorFileNames.h"

namespace {

// Opens, reads, writes and positions files through plain descriptors, with -1 as the failure
// result. Both ways of opening translate the share mode first, then pass a request through Open,
// and the descriptor that comes back is what the remaining calls take. Counts and positions are
// returned in 32 bits, so a larger transfer is cut short while a larger position is an error.
constexpr uint32_t kMaxTransfer = INT32_MAX;  // the byte count must fit the 32-bit result

int32_t Open(const wchar_t* path, const PlatformOpenRequest& request) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return PlatformOpenShared(ZorFileNames::ToNative(path).c_str(), request);
}

// A value outside the three modes falls out of the switch and fails with EINVAL, leaving deny
// unwritten.
bool ShareDenyOf(ZorShareMode share, PlatformShareDeny& deny) {
  switch (share) {
    case ZOR_SHARE_DENY_READ_WRITE:
      deny = PlatformShareDeny::ReadWrite;
      return true;
    case ZOR_SHARE_DENY_WRITE:
      deny = PlatformShareDeny::Write;
      return true;
    case ZOR_SHARE_DENY_NONE:
      deny = PlatformShareDeny::None;
      return true;
  }
  errno = EINVAL;
  return false;
}

}  // namespace

int32_t ZorOpenFile(const wchar_t* path, ZorOpenMode mode, ZorShareMode share) {
  PlatformOpenRequest request;
  if (!ShareDenyOf(share, request.deny)) return -1;
  request.write = request.create = mode == ZOR_OPEN_READ_WRITE;
  return Open(path, request);
}

int32_t ZorCreateFile(const wchar_t* path, ZorShareMode share) {
  PlatformOpenRequest request;
  if (!ShareDenyOf(share, request.deny)) return -1;
  request.write = request.create = request.truncate = true;
  return Open(path, request);
}

// A negative descriptor is ignored, so the result of a failed open may be passed here.
void ZorCloseFile(int32_t file) {
  if (file >= 0) close(file);
}

int32_t ZorReadFromFile(int32_t file, void* buffer, uint32_t bytes) {
  ssize_t got;
  do {
    // A short count is a normal result and 0 means end of file, so callers needing an exact amount
    // must loop.
    got = read(file, buffer, std::min(bytes, kMaxTransfer));
  } while (got < 0 && errno == EINTR);
  return got < 0 ? -1 : static_cast<int32_t>(got);
}

int32_t ZorWriteToFile(int32_t file, const void* data, uint32_t bytes) {
  const auto* next = static_cast<const char*>(data);
  size_t left = std::min(bytes, kMaxTransfer);
  size_t written = 0;
  while (left > 0) {
    const ssize_t put = write(file, next + written, left);
    if (put < 0 && errno == EINTR) continue;
    // Progress outranks the error: if 60 of 100 bytes went out before a failure, the result is 60,
    // not -1.
    if (put <= 0) return written > 0 ? static_cast<int32_t>(written) : -1;
    written += static_cast<size_t>(put);
    left -= static_cast<size_t>(put);
  }
  return static_cast<int32_t>(written);
}

int32_t ZorLseek(int32_t file, int32_t offset, int32_t origin) {
  // Indexed by origin, hence the range check before use.
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (origin < 0 || origin > 2) {
    errno = EINVAL;
    return -1;
  }
  // Taken before moving, as the overflow path below needs it; an unseekable descriptor such as a
  // pipe already fails here.
  const off_t previous = lseek(file, 0, SEEK_CUR);
  if (previous < 0) return -1;
  const off_t position = lseek(file, offset, kWhence[origin]);
  if (position < 0) return -1;
  // From 2147483647, a move of +1 reaches 2147483648 and is undone.
  if (position > INT32_MAX) {
    lseek(file, previous, SEEK_SET);  // a position the result cannot hold: stay where we were
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<int32_t>(position);
}

int32_t ZorTell(int32_t file) {
  const off_t position = lseek(file, 0, SEEK_CUR);
  if (position < 0) return -1;
  if (position > INT32_MAX) {
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<int32_t>(position);
}
