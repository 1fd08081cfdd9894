#include "PlatformCommandLine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "PlatformFile.h"

namespace {

struct CommandLine {
  std::vector<std::string> arguments;
  std::string line;
  std::wstring wide;
};

// /proc/self/cmdline holds the arguments, each ended by a zero byte.
std::string ReadProcCommandLine() {
  std::string bytes;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return bytes;
}

const CommandLine& Get() {
  static const CommandLine s_commandLine = [] {
    CommandLine result;
    const std::string bytes = ReadProcCommandLine();
    size_t start = 0;
    while (start < bytes.size()) {
      size_t end = bytes.find('\0', start);
      if (end == std::string::npos) end = bytes.size();
      result.arguments.emplace_back(bytes, start, end - start);
      start = end + 1;
    }
    for (const std::string& argument : result.arguments) {
      if (!result.line.empty()) result.line += ' ';
      result.line += argument;
    }
    result.wide = PlatformNativeToWide(result.line);
    return result;
  }();
  return s_commandLine;
}

}  // namespace

const std::vector<std::string>& PlatformCommandLineArguments() {
  return Get().arguments;
}
const std::string& PlatformCommandLine() {
  return Get().line;
}
const std::wstring& PlatformCommandLineWide() {
  return Get().wide;
}

// Reads the file again instead of using the cached line: the allocator asks before anything
// else may allocate, so this path takes no memory from the heap.
bool PlatformCommandLineContains(const char* text) {
  const size_t textLength = text ? strlen(text) : 0;
  if (textLength == 0 || textLength > 1024) return false;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Each chunk is searched together with the tail of the previous one, so a match across a
  // chunk boundary is found; zero bytes stand for the spaces of the joined line.
  char buffer[4096 + 1024];
  size_t kept = 0;
  bool found = false;
  while (!found) {
    ssize_t got = read(fd, buffer + kept, 4096);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const size_t length = kept + static_cast<size_t>(got);
    for (size_t i = kept; i < length; ++i) {
      if (buffer[i] == '\0') buffer[i] = ' ';
    }
    found = memmem(buffer, length, text, textLength) != nullptr;
    kept = std::min(length, textLength - 1);
    memmove(buffer, buffer + length - kept, kept);
  }
  close(fd);
  return found;
}
