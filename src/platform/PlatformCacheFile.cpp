// Copies stored whole or not at all, for folders that several processes share.
#include "PlatformCacheFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// The writer's hold: a write lock over the whole file, which also makes every shared open of
// the file fail as a sharing violation.
bool HoldExclusively(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool SameFile(int fd, const std::string& path) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// Removes a temporary file that no writer holds; false when one does.
bool RemoveLeftover(const std::string& temporary) {
  const int fd = open(temporary.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || (errno == ELOOP && unlink(temporary.c_str()) == 0);
  const bool free = HoldExclusively(fd);
  if (free && SameFile(fd, temporary)) unlink(temporary.c_str());
  close(fd);
  return free;
}

bool WriteFully(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t put = write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = EIO;  // the device stopped taking bytes
      return false;
    }
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

// Gives the written file the final name without replacing anything: a link made through the
// descriptor names exactly the file this writer wrote, whatever happened to the temporary name.
bool LinkFinalName(int fd, const std::string& temporary, const std::string& target) {
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, self, AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    if (SameFile(fd, temporary)) unlink(temporary.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  // Without /proc: the no-replace rename, checked against the held file first.
  if (!SameFile(fd, temporary)) {
    errno = ENOENT;
    return false;
  }
  return renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace

PlatformStoreOutcome PlatformStoreFileNoReplace(const std::string& target, const void* data,
                                                size_t size) {
  struct stat existing;
  if (lstat(target.c_str(), &existing) == 0) return {PlatformStoreResult::Exists, 0};
  const std::string temporary = target + ".tmp";
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) break;
    if (!RemoveLeftover(temporary)) return {PlatformStoreResult::Busy, 0};
  }
  if (fd < 0) return {PlatformStoreResult::NoTemporary, errno};
  // Between the creation and the hold a remover may have taken the file for a leftover.
  if (!HoldExclusively(fd) || !SameFile(fd, temporary)) {
    close(fd);
    return {PlatformStoreResult::Busy, 0};
  }
  PlatformStoreOutcome outcome{PlatformStoreResult::Stored, 0};
  if (!WriteFully(fd, static_cast<const char*>(data), size) || fdatasync(fd) != 0) {
    outcome = {PlatformStoreResult::Failed, errno};
  } else if (!LinkFinalName(fd, temporary, target)) {
    outcome = {errno == EEXIST ? PlatformStoreResult::Exists : PlatformStoreResult::Failed, errno};
  }
  if (outcome.result != PlatformStoreResult::Stored && SameFile(fd, temporary))
    unlink(temporary.c_str());
  close(fd);
  return outcome;
}

bool PlatformIsSymbolicLink(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool PlatformMakeDirectory(const std::string& path) {
  struct stat info;
  return mkdir(path.c_str(), 0755) == 0 ||
         (errno == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
}
