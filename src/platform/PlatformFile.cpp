#include "PlatformFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr wchar_t kEscapeBase = 0xDC00;  // lone surrogates U+DC80..U+DCFF carry raw bytes

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Length of the valid UTF-8 sequence at the start of the text and its code point; 0 when the
// bytes there are not valid UTF-8 (overlong forms, encoded surrogates and values past U+10FFFF
// are not).
size_t DecodeUtf8(std::string_view text, uint32_t& code) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  size_t length;
  uint32_t minimum;
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Share modes live as read locks on marker bytes far past any real data: each open holds the
// markers of what it does and of what it denies, and tests the opposite markers of the others.
enum Marker : off_t { kReading, kWriting, kDenyingRead, kDenyingWrite };
constexpr off_t kMarkerBase = 0x7FFFFFFFFFFFFF00;

struct flock MarkerRange(Marker marker, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kMarkerBase + marker;
  lock.l_len = 1;
  return lock;
}

bool LockMarker(int fd, Marker marker) {
  struct flock lock = MarkerRange(marker, F_RDLCK);
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// True when another open file description holds the marker. Locks of this description never
// conflict with itself, so only the others are seen.
bool OthersHoldMarker(int fd, Marker marker) {
  struct flock lock = MarkerRange(marker, F_WRLCK);
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;  // cannot tell: refuse the share
  return lock.l_type != F_UNLCK;
}

// Publishes this open's markers first and tests the others' afterwards: of two conflicting
// opens racing each other at least one sees the other, so they never both succeed.
bool ClaimShare(int fd, const PlatformOpenRequest& request) {
  const bool denyRead = request.deny == PlatformShareDeny::ReadWrite;
  const bool denyWrite = request.deny != PlatformShareDeny::None;
  if (!LockMarker(fd, kReading)) return false;
  if (request.write && !LockMarker(fd, kWriting)) return false;
  if (denyRead && !LockMarker(fd, kDenyingRead)) return false;
  if (denyWrite && !LockMarker(fd, kDenyingWrite)) return false;
  if (OthersHoldMarker(fd, kDenyingRead)) return false;
  if (request.write && OthersHoldMarker(fd, kDenyingWrite)) return false;
  if (denyRead && OthersHoldMarker(fd, kReading)) return false;
  if (denyWrite && OthersHoldMarker(fd, kWriting)) return false;
  return true;
}

}  // namespace

std::wstring PlatformNativeToWide(std::string_view native) {
  std::wstring wide;
  wide.reserve(native.size());
  while (!native.empty()) {
    uint32_t code = 0;
    size_t length = DecodeUtf8(native, code);
    if (length == 0) {
      code = kEscapeBase + static_cast<uint8_t>(native[0]);
      length = 1;
    }
    wide += static_cast<wchar_t>(code);
    native.remove_prefix(length);
  }
  return wide;
}

std::string PlatformWideToNative(std::wstring_view wide) {
  std::string native;
  native.reserve(wide.size());
  for (wchar_t c : wide) {
    const uint32_t code = static_cast<uint32_t>(c);
    if (code >= kEscapeBase + 0x80 && code <= kEscapeBase + 0xFF) {
      native += static_cast<char>(code - kEscapeBase);
    } else if (code > 0x10FFFF) {
      AppendUtf8(native, 0xFFFD);
    } else {
      AppendUtf8(native, code);
    }
  }
  return native;
}

int PlatformOpenShared(const char* path, const PlatformOpenRequest& request) {
  int flags = (request.write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  if (request.create) flags |= O_CREAT;
  int fd;
  do {
    fd = open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  // A directory opens read-only on POSIX but is no file to read: refuse it as the open of a file.
  struct stat info;
  if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    close(fd);
    errno = EISDIR;
    return -1;
  }
  if (!ClaimShare(fd, request)) {
    close(fd);
    errno = EBUSY;
    return -1;
  }
  if (request.truncate && ftruncate(fd, 0) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool PlatformIsSharingViolation(int error) {
  return error == EBUSY;
}

namespace {

// A path as a folder descriptor and the name in it. A path the system takes whole stays as it
// is (AT_FDCWD); a longer one has its folders opened one at a time.
class PathAt {
 public:
  explicit PathAt(const char* path) : m_leaf(path) {
    const size_t length = strlen(path);
    const char* slash = strrchr(path, '/');
    if (length < PATH_MAX || slash == nullptr) return;  // a name alone: the system refuses it
    std::string folders(path, static_cast<size_t>(slash - path));
    m_folder = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t start = 0;
    while (m_folder >= 0 && start < folders.size()) {
      size_t end = folders.find('/', start);
      if (end == std::string::npos) end = folders.size();
      if (end > start) {
        const std::string name = folders.substr(start, end - start);
        const int next = openat(m_folder, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int error = errno;
        close(m_folder);
        m_folder = next;
        errno = error;
      }
      start = end + 1;
    }
    m_leaf = slash + 1;
  }
  ~PathAt() {
    if (m_folder >= 0) close(m_folder);
  }
  PathAt(const PathAt&) = delete;
  PathAt& operator=(const PathAt&) = delete;

  bool Valid() const { return m_folder != -1; }
  int Folder() const { return m_folder; }
  const char* Leaf() const { return m_leaf; }

 private:
  int m_folder = AT_FDCWD;
  const char* m_leaf;
};

}  // namespace

bool PlatformPathExists(const char* path) {
  const PathAt at(path);
  struct stat info;
  return at.Valid() && fstatat(at.Folder(), at.Leaf(), &info, 0) == 0;
}

bool PlatformRenameNoReplace(const char* fromPath, const char* toPath) {
  const PathAt from(fromPath);
  const PathAt to(toPath);
  if (!from.Valid() || !to.Valid()) return false;
  if (renameat2(from.Folder(), from.Leaf(), to.Folder(), to.Leaf(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the flag: a hard link fails on an existing target, so it never
  // replaces either (files only).
  if (linkat(from.Folder(), from.Leaf(), to.Folder(), to.Leaf(), 0) != 0) return false;
  if (unlinkat(from.Folder(), from.Leaf(), 0) != 0) {
    const int error = errno;
    unlinkat(to.Folder(), to.Leaf(), 0);
    errno = error;
    return false;
  }
  return true;
}

bool PlatformCurrentDirectory(std::string& directory) {
  // PATH_MAX bounds what the system takes as one path, not the current directory's depth.
  std::string buffer(4096, '\0');
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() > (size_t{1} << 24)) return false;
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(strlen(buffer.c_str()));
  directory = std::move(buffer);
  return true;
}
