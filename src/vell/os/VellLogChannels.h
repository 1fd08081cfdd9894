// The ("vell", "Main") log channel, one record for every file that logs on it.
#pragma once

#include "ZorLog.h"

ZorLogChannel_t& VellMainChannel();
