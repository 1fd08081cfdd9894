/*
 * Answers debugger queries from the kernel's status text, writes debug text straight to stderr,
 * and raises a signal to break.
 */
#include "PlatformDebugger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

bool PlatformIsDebuggerPresent() {
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  // One byte is kept back for the terminator that strstr needs.
  ssize_t length = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (length <= 0) return false;
  buffer[length] = '\0';
  const char* field = strstr(buffer, "TracerPid:");
  if (!field) return false;
  // strtol skips the tab before the number; 0 means no tracer.
  return strtol(field + strlen("TracerPid:"), nullptr, 10) != 0;
}

void PlatformDebuggerOutput(const char* text, size_t length) {
  while (length > 0) {
    ssize_t written = write(STDERR_FILENO, text, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing stderr
    }
    // A short write continues with the bytes that remain.
    text += written;
    length -= static_cast<size_t>(written);
  }
}

void PlatformDebuggerOutput(const char* text) {
  PlatformDebuggerOutput(text, strlen(text));
}

void PlatformDebugBreak() {
  raise(SIGTRAP);
}
