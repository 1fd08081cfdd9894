// The error report of the streams.
#include "streams/VellStreamErrors.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ZorLog.h"

// The origin names the class for the OS object's error log; the log line carries the text alone.
void VellReportStreamError(int32_t code, const Ve::Clsid&, const char* format, ...) {
  const int error = errno;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (code == kVellErrorWithSystemText) {
    ZOR::LogFuncChannel(ZorGetDefaultLogChannel(), ZOR::LOGTYPE_ERR, 0, "%s (%s)", text,
                        std::strerror(error));
  } else {
    ZOR::LogFuncChannel(ZorGetDefaultLogChannel(), ZOR::LOGTYPE_ERR, 0, "%s", text);
  }
  errno = error;
}
