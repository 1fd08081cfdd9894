// Base64 (standard alphabet, '=' padding, no line breaks) on caller buffers, for the byte blocks
// of YAML object files. The decoder is lenient: it rejects nothing.
#pragma once

#include <cstdint>

#include "ZorExport.h"

// Characters written (4 for every started group of 3 bytes), or 0 when they do not fit the
// capacity (the groups that fitted stay written) or the length is 0 or less. No terminating 0.
ZOR_API uint32_t VellBase64Encode(const uint8_t* data, int32_t length, char* out,
                                  uint32_t capacity);
// Bytes written, or 0 when the next group's bytes would not fit. Characters outside the
// alphabet count as 'A'; the first group holding '=' ends the text, and so does the length:
// characters missing from a short last group count as '='.
ZOR_API uint32_t VellBase64Decode(const char* text, uint32_t length, uint8_t* out,
                                  uint32_t capacity);
