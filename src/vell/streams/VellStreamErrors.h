// Errors of the streams, reported in one place: logged at error level on the main channel,
// with the system's error text when the code asks for it.
#pragma once

#include <cstdint>

#include "VellIdentifiers.h"

// Codes of the error log: -1 a plain entry, -2 the system's last error appended.
inline constexpr int32_t kVellErrorPlain = -1;
inline constexpr int32_t kVellErrorWithSystemText = -2;

void VellReportStreamError(int32_t code, const Ve::Clsid& origin, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
