// Log channels of the OS object and its parts.
#pragma once

#include "ZorLog.h"
#include "os/VellLogChannels.h"

ZorLogChannel_t& VellOSChannel();    // "vell"/"OS"
ZorLogChannel_t& VellErrChannel();   // "vell"/"ERR"
