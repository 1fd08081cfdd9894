// The binding's two uses of the log core: error lines on the library's "vell"/"Main"
// channel, and the text of the last error-level message.
#pragma once

#include <string>

#include "ZorExport.h"

ZOR_API void VellPyLogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
ZOR_API std::string VellPyLastLoggedError();
