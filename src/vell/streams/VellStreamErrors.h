// Errors of the streams, reported in one place: logged at error level on the main channel,
// with the system's error text when the code asks for it.
#pragma once

#include <cstdint>

#include "IVellOS.h"
#include "VellIdentifiers.h"

// Codes of the error log: kVellErrorPlain (IVellOS.h) a plain entry, -2 the system's last error
// appended.
inline constexpr int32_t kVellErrorWithSystemText = -2;

// The error texts of whole-file reads and opens, each written once.
inline constexpr const char* kVellOpenFailed = "Open failed";
inline constexpr const char* kVellGetSizeFailed = "GetSize failed";
inline constexpr const char* kVellReadFailed = "Read failed";
inline constexpr const char* kVellTaskletKilled = "Tasklet killed";
inline constexpr const char* kVellCouldntCreateMemStream = "Couldn't create MemStream object";
inline constexpr const char* kVellCouldntCreateResFile = "Couldn't create ResFile object";
inline constexpr const char* kVellCouldntOpenFile = "Couldn't open file";
inline constexpr const char* kVellCouldntReadData = "Couldn't read data";

void VellReportStreamError(int32_t code, const Ve::Clsid& origin, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
