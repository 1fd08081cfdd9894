// Copies stored whole or not at all, for folders that several processes share.
#include "PlatformCacheFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// A directory descriptor closed on scope exit.
class Directory {
 public:
  explicit Directory(int fd = -1) : m_fd(fd) {}
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory() { Reset(-1); }
  void Reset(int fd) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
  }
  int Get() const { return m_fd; }
  bool IsOpen() const { return m_fd >= 0; }
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

// The folder itself, made with its parents when missing and asked: it is the caller's choice
// and may be reached through links.
int OpenFolder(const std::string& folder, bool make) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT || !make) return fd;
  for (size_t slash = folder.find('/', 1); slash != std::string::npos;
       slash = folder.find('/', slash + 1))
    mkdir(folder.substr(0, slash).c_str(), 0755);
  mkdir(folder.c_str(), 0755);
  return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int OpenBelow(int dir, const std::string& part) {
  return openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The directory that holds name's last component, each directory below the folder opened
// without following a link (made first when missing and asked); leaf is the last component.
bool OpenParent(const std::string& folder, const std::string& name, bool make, Directory& parent,
                std::string& leaf) {
  parent.Reset(OpenFolder(folder, make));
  if (!parent.IsOpen()) return false;
  size_t start = 0;
  for (size_t slash = name.find('/'); slash != std::string::npos;
       start = slash + 1, slash = name.find('/', start)) {
    const std::string part = name.substr(start, slash - start);
    if (part.empty()) continue;
    int next = OpenBelow(parent.Get(), part);
    if (next < 0 && errno == ENOENT && make) {
      mkdirat(parent.Get(), part.c_str(), 0755);  // or another process made it first
      next = OpenBelow(parent.Get(), part);
    }
    if (next < 0) return false;
    parent.Reset(next);
  }
  leaf = name.substr(start);
  if (leaf.empty()) {
    errno = EISDIR;
    return false;
  }
  return true;
}

// The writer's hold: a write lock over the whole file, which also makes every shared open of
// the file fail as a sharing violation.
bool HoldExclusively(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool SameFile(int fd, int dir, const std::string& name) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool IsLink(int dir, const std::string& name) {
  struct stat info;
  return fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// Removes a temporary file that no writer holds; false when one does.
bool RemoveLeftover(int dir, const std::string& temporary) {
  const int fd = openat(dir, temporary.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT || (errno == ELOOP && unlinkat(dir, temporary.c_str(), 0) == 0);
  const bool free = HoldExclusively(fd);
  if (free && SameFile(fd, dir, temporary)) unlinkat(dir, temporary.c_str(), 0);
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

bool WriteAndFlush(int fd, const void* data, size_t size) {
  return WriteFully(fd, static_cast<const char*>(data), size) && fdatasync(fd) == 0;
}

// Gives the written file the final name without replacing anything: a link made through the
// descriptor names exactly the file this writer wrote, whatever happened to the temporary name.
bool LinkFinalName(int fd, int dir, const std::string& temporary, const std::string& target) {
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, self, dir, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    if (SameFile(fd, dir, temporary)) unlinkat(dir, temporary.c_str(), 0);
    return true;
  }
  if (errno == EEXIST) return false;
  // Without /proc: the no-replace rename, checked against the held file first.
  if (!SameFile(fd, dir, temporary)) {
    errno = ENOENT;
    return false;
  }
  return renameat2(dir, temporary.c_str(), dir, target.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace

PlatformCopyStore::PlatformCopyStore(const std::string& folder, const std::string& name,
                                     const void* data, size_t size) {
  m_outcome = Begin(folder, name, data, size);
}

PlatformStoreOutcome PlatformCopyStore::Begin(const std::string& folder, const std::string& name,
                                              const void* data, size_t size) {
  Directory dir;
  if (!OpenParent(folder, name, true, dir, m_target))
    return {PlatformStoreResult::NoTemporary, errno};
  if (IsLink(dir.Get(), m_target)) unlinkat(dir.Get(), m_target.c_str(), 0);
  struct stat existing;
  if (fstatat(dir.Get(), m_target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
    return {PlatformStoreResult::Exists, 0};
  m_temporary = m_target + ".tmp";
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = openat(dir.Get(), m_temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0644);
    if (fd >= 0 || errno != EEXIST) break;
    if (!RemoveLeftover(dir.Get(), m_temporary)) return {PlatformStoreResult::Busy, 0};
  }
  if (fd < 0) return {PlatformStoreResult::NoTemporary, errno};
  // Between the creation and the hold a remover may have taken the file for a leftover.
  if (!HoldExclusively(fd) || !SameFile(fd, dir.Get(), m_temporary)) {
    close(fd);
    return {PlatformStoreResult::Busy, 0};
  }
  m_fd = fd;
  m_dir = dir.Release();
  if (!WriteFully(fd, static_cast<const char*>(data), size))
    return {PlatformStoreResult::WriteFailed, errno};
  // The bytes start for the disk now: the flush of a batch then waits for all of them at once.
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  return {PlatformStoreResult::Stored, 0};
}

PlatformStoreOutcome PlatformCopyStore::Complete() {
  if (m_fd < 0 || m_completed) return m_outcome;
  m_completed = true;
  if (m_outcome.result == PlatformStoreResult::Stored) {
    if (fdatasync(m_fd) != 0)
      m_outcome = {PlatformStoreResult::WriteFailed, errno};
    else if (!LinkFinalName(m_fd, m_dir, m_temporary, m_target))
      m_outcome = {errno == EEXIST ? PlatformStoreResult::Exists : PlatformStoreResult::Failed,
                   errno};
  }
  Discard();
  return m_outcome;
}

void PlatformCopyStore::Discard() {
  if (m_fd < 0) return;
  if (m_outcome.result != PlatformStoreResult::Stored || !m_completed) {
    const int error = errno;
    if (SameFile(m_fd, m_dir, m_temporary)) unlinkat(m_dir, m_temporary.c_str(), 0);
    errno = error;
  }
  close(m_fd);
  close(m_dir);
  m_fd = m_dir = -1;
}

PlatformCopyStore::~PlatformCopyStore() {
  Discard();
}

PlatformStoreOutcome PlatformStoreFileNoReplace(const std::string& folder, const std::string& name,
                                                const void* data, size_t size) {
  return PlatformCopyStore(folder, name, data, size).Complete();
}

bool PlatformRemoveFileBelow(const std::string& folder, const std::string& name) {
  Directory dir;
  std::string leaf;
  if (!OpenParent(folder, name, false, dir, leaf)) return errno == ENOENT;
  return unlinkat(dir.Get(), leaf.c_str(), 0) == 0 || errno == ENOENT;
}

bool PlatformIsLinkBelow(const std::string& folder, const std::string& name) {
  Directory dir;
  std::string leaf;
  if (!OpenParent(folder, name, false, dir, leaf)) return errno == ELOOP || errno == ENOTDIR;
  return IsLink(dir.Get(), leaf);
}

PlatformStoreOutcome PlatformReplaceFile(const std::string& path, const void* data, size_t size) {
  std::string temporary = path + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return {PlatformStoreResult::NoTemporary, errno};
  PlatformStoreOutcome outcome{PlatformStoreResult::Stored, 0};
  if (fchmod(fd, 0644) != 0 || !WriteAndFlush(fd, data, size))
    outcome = {PlatformStoreResult::WriteFailed, errno};
  else if (rename(temporary.c_str(), path.c_str()) != 0)
    outcome = {PlatformStoreResult::Failed, errno};
  if (outcome.result != PlatformStoreResult::Stored) unlink(temporary.c_str());
  close(fd);
  return outcome;
}
