// Adapter onto the log core.
#include "python/VellPyLog.h"

#include <cstdarg>

#include "ZorLog.h"

// Passes printf-style error lines to the log core's default channel and reads back the last error
// it logged.
void VellPyLogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  ZOR::LogFuncChannel_v(ZorGetDefaultLogChannel(), ZOR::LOGTYPE_ERR, 0, format, args);
  va_end(args);
}

std::string VellPyLastLoggedError() {
  return ZOR::GetLastLoggedError();
}
