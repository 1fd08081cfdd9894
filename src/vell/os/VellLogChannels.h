// The ("vell", "Main") log channel, one record for every file that logs on it: the library's
// own, which the core builds.
#pragma once

#include "ZorLog.h"

inline ZorLogChannel_t& VellMainChannel() {
  return ZorGetDefaultLogChannel();
}
