#include "PlatformCommandLine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

const std::vector<std::string>& PlatformCommandLineArguments() { return Get().arguments; }
const std::string& PlatformCommandLine() { return Get().line; }
const std::wstring& PlatformCommandLineWide() { return Get().wide; }

bool PlatformCommandLineContains(const char* text) {
  return text != nullptr && Get().line.find(text) != std::string::npos;
}
