// Path tests, lexical full paths, the executable and working directory, directory listings.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "PlatformFile.h"
#include "ZorFile.h"
#include "ZorFileNames.h"
#include "ZorLog.h"

namespace {

constexpr size_t kPathBufferCharacters = 4096;  // a full path must fit with its terminator

bool IsSeparator(wchar_t c) {
  return c == L'/' || c == L'\\';
}

// The current directory as wide text; false (errno set) when it cannot be read or does not
// fit the path buffer, which is counted in characters: in UTF-8 one may take up to 4 bytes.
// length is the directory's length in characters, 0 when it could not be read.
bool ReadCurrentDirectory(std::wstring& directory, size_t& length) {
  std::string native;
  length = 0;
  if (!PlatformCurrentDirectory(native)) return false;
  directory = PlatformNativeToWide(native);
  length = directory.size();
  if (length >= kPathBufferCharacters) {
    errno = ERANGE;
    return false;
  }
  return true;
}

// The full path by text alone: relative paths start at the current directory, "." and ".."
// and repeated separators are resolved, nothing is looked up, so links stay as written.
// Empty when there is no current directory or the result would not fit the path buffer.
std::wstring LexicalFullPath(const std::wstring& path) {
  if (path.empty() || ZorFileNames::HasNul(path)) return {};
  std::wstring text = ZorFileNames::WithForwardSlashes(path);
  if (text.front() != L'/') {
    std::wstring directory;
    size_t length;
    if (!ReadCurrentDirectory(directory, length)) return {};
    text = directory + L'/' + text;
  }
  std::vector<std::wstring_view> parts;
  const std::wstring_view view(text);
  size_t start = 0;
  while (start <= view.size()) {
    size_t end = view.find(L'/', start);
    if (end == std::wstring_view::npos) end = view.size();
    const std::wstring_view part = view.substr(start, end - start);
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();  // ".." of the root is the root
    } else if (!part.empty() && part != L".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::wstring full;
  for (const std::wstring_view part : parts) {
    full += L'/';
    full += part;
  }
  if (full.empty() || text.back() == L'/') full += L'/';  // the root, or a kept trailing separator
  if (full.size() >= kPathBufferCharacters) return {};
  return full;
}

bool Exists(const std::wstring& path) {
  if (ZorFileNames::HasNul(path)) return false;
  return PlatformPathExists(ZorFileNames::ToNative(path).c_str());
}

// Lowers A to Z only: other characters, accented letters included, stay as they are.
std::wstring LowerAsciiLetters(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

}  // namespace

bool ZorIsPathDirectory(const wchar_t* path) {
  if (path == nullptr) return false;
  struct stat info;
  return stat(ZorFileNames::ToNative(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool ZorIsPathRelative(const wchar_t* path) {
  return path == nullptr || !IsSeparator(path[0]);
}

bool ZorIsPathExistingFile(const std::wstring& path) {
  return !path.empty() && Exists(path);
}

bool ZorIsPathExistingFile(const std::wstring& path, std::wstring& fullPath) {
  std::wstring full = LexicalFullPath(path);
  if (full.empty()) return false;
  fullPath = full;
  return Exists(full);
}

bool ZorRenameFile(const std::wstring& from, const std::wstring& to) {
  const std::wstring fullFrom = LexicalFullPath(from);
  const std::wstring fullTo = LexicalFullPath(to);
  if (fullFrom.empty() || fullTo.empty()) return false;
  return PlatformRenameNoReplace(PlatformWideToNative(fullFrom).c_str(),
                                 PlatformWideToNative(fullTo).c_str());
}

void ZorRemoveFile(const std::wstring& path) {
  int error = EINVAL;  // a name with a NUL inside would delete another file
  if (!ZorFileNames::HasNul(path)) {
    if (unlink(ZorFileNames::ToNative(path).c_str()) == 0) return;
    error = errno;
  }
  ZOR::LogFuncChannel(ZorGetDefaultLogChannel(), ZOR::LOGTYPE_ERR, 0,
                      "Couldn't delete file %s - %d", PlatformWideToNative(path).c_str(), error);
}

std::wstring ZorExecutablePath() {
  std::vector<char> buffer(kPathBufferCharacters);
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return {};
    if (static_cast<size_t>(length) < buffer.size()) {
      return PlatformNativeToWide(std::string_view(buffer.data(), static_cast<size_t>(length)));
    }
    buffer.resize(buffer.size() * 2);  // the name filled the buffer: it may have been cut
  }
}

std::wstring ZorGetAbsolutePath(const std::wstring& path) {
  return LexicalFullPath(path);
}

std::wstring ZorGetCurrentWorkingDirectory() {
  std::wstring directory;
  size_t length;
  if (!ReadCurrentDirectory(directory, length)) {
    const int error = errno;
    ZOR::LogFuncChannel(ZorGetDefaultLogChannel(), ZOR::LOGTYPE_ERR, 0,
                        "Couldn't get current directory (%d, %d)", static_cast<int32_t>(length),
                        error);
    return {};
  }
  return ZorFileNames::WithForwardSlashes(directory);
}

void ZorGetDirectoryContents(std::wstring directory, std::set<std::wstring>& names) {
  if (ZorFileNames::HasNul(directory)) return;
  DIR* listing = opendir(ZorFileNames::ToNative(directory).c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.insert(LowerAsciiLetters(PlatformNativeToWide(name)));
  }
  closedir(listing);
}
