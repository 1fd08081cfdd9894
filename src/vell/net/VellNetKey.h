// Packet keys: the 32-bit key a packet is routed by, derived from a registered name.
#pragma once

#include <cstdint>

#include "ZorExport.h"

// FNV-1a (offset basis 0x811C9DC5, prime 0x01000193) over the name's bytes, each taken as a
// signed character, the terminating zero included; a null or empty name is key 0.
ZOR_API int32_t VellNetKeyFromName(const char* name);
