// What the YAML reader and writer share below their object walks: libyaml's event kinds by
// name, the process-wide pool of event records, and the locale-free number texts of the format.
#pragma once

#include <yaml.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "CachedAllocator.h"
#include "ZorExport.h"

// The name of an event kind in messages ("SCALAR_EVENT"); "NO_EVENT" for anything unknown.
ZOR_API const char* YamlEventName(yaml_event_type_t type);

// One libyaml event record of the shared pool.
struct PoolAllocatedYamlEvent {
  yaml_event_t event;
};

// Records come in blocks of 65536; the first block is made when the module loads.
ZOR_API CachedAllocator<PoolAllocatedYamlEvent>& YamlEventPool();

// Gives the pool's blocks back when fewer than a tenth of its records are in use.
ZOR_API void YamlCompactEventPoolIfIdle();

// ---- Number texts ---------------------------------------------------------------------------
// A writer's text lives in a buffer of the caller's; the texts are never longer than this.
inline constexpr size_t kYamlNumberTextSize = 400;

// "%d" and the 64-bit decimal.
ZOR_API std::string_view YamlInt32Text(int32_t value, char (&buffer)[kYamlNumberTextSize]);
ZOR_API std::string_view YamlInt64Text(int64_t value, char (&buffer)[kYamlNumberTextSize]);
// Fixed decimals (7 for floats, widened first; 12 for doubles), then trailing zeros removed
// while more than one digit follows the point: 1.0, 0.25, -0.0. Infinities and NaN as "inf",
// "-inf", "nan".
ZOR_API std::string_view YamlFloatText(float value, char (&buffer)[kYamlNumberTextSize]);
ZOR_API std::string_view YamlDoubleText(double value, char (&buffer)[kYamlNumberTextSize]);
// "%g" of the value widened to double, untrimmed (the 4-float vectors of structure lists).
ZOR_API std::string_view YamlGeneralText(float value, char (&buffer)[kYamlNumberTextSize]);

// ---- Number reads ---------------------------------------------------------------------------
// Leading blanks, an optional sign, then digits up to the first character that does not fit; no
// number reads as 0. Integers saturate at the range named; the caller narrows to its width.
ZOR_API int32_t YamlReadInt32(std::string_view text);
ZOR_API int64_t YamlReadInt64(std::string_view text);
ZOR_API uint32_t YamlReadUInt32(std::string_view text);
// A decimal number with optional exponent, or inf / nan as written.
ZOR_API double YamlReadDouble(std::string_view text);

// ---- Text ----------------------------------------------------------------------------------
// Wide text (UTF-32 code points) as UTF-8; code points that UTF-8 cannot carry become U+FFFD.
ZOR_API std::string YamlWideToUtf8(const wchar_t* text);
// UTF-8 as wide text; bytes that are not UTF-8 become U+FFFD.
ZOR_API std::wstring YamlUtf8ToWide(std::string_view text);
// The length of the well-formed UTF-8 sequence at text (its code point in value), else 0.
ZOR_API size_t YamlUtf8Sequence(const unsigned char* text, size_t left, uint32_t& value);
// Bytes that are not UTF-8 replaced by U+FFFD; the text unchanged when it is UTF-8.
ZOR_API std::string YamlValidUtf8(std::string_view text);
