// The simple trace file.
#include "net/SimpleLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace Zor {

// Only stores the path. The file is opened anew for each line, so a later call redirects the lines
// that follow.
void SimpleLog::init(const char* path) {
  std::snprintf(m_path, sizeof m_path, "%s", path ? path : "");
}

void SimpleLog::out(const char* format, ...) {
  if (!m_line) m_line = std::make_unique<char[]>(kLineSize);
  char* line = m_line.get();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Steady-clock milliseconds do not restart with the wall-clock second, so they show spacing
  // between nearby lines, not the fraction of the printed second.
  const auto tick = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
  int length =
      std::snprintf(line, kLineSize, "%02d %02d:%02d:%02d.%03d> ", local.tm_mday, local.tm_hour,
                    local.tm_min, local.tm_sec, static_cast<int>(tick % 1000));
  va_list args;
  va_start(args, format);
  const int message = std::vsnprintf(line + length, kLineSize - 1 - length, format, args);
  va_end(args);
  // vsnprintf returns the untruncated length, so it is capped to what was stored, keeping two
  // bytes for newline and terminator: after a 17-character stamp, at most 1999999 characters. A
  // negative result leaves just the stamp.
  if (message > 0) length += std::min(message, static_cast<int>(kLineSize - 2 - length));
  if (line[length - 1] != '\n') {
    line[length++] = '\n';
    line[length] = 0;
  }
  std::fwrite(line, 1, static_cast<size_t>(length), stdout);
  std::fflush(stdout);
  const int fd = ::open(m_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, line, static_cast<size_t>(length));
  ::close(fd);
}

}  // namespace Zor
