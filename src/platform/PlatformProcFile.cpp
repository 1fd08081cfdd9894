#include "PlatformProcFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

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
    contents.append(buffer, std::min(static_cast<size_t>(got), limit - contents.size()));
  }
  close(fd);
  return ok;
}

bool PlatformFindLineNumber(std::string_view text, std::string_view name, uint64_t& value) {
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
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
