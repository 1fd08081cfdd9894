// UTF-16LE bytes (the text of Windows file formats) to UTF-8 and to and from wide text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// One code point (at most U+10FFFF) as UTF-8.
void PlatformAppendUtf8(std::string& out, uint32_t codePoint);

// An odd last byte is dropped; a lone surrogate is kept as its own code, so nothing is lost.
std::string PlatformUtf16LeToUtf8(std::string_view bytes);

// Wide text (UTF-32) and UTF-16LE code units: characters above U+FFFF are surrogate pairs; a
// lone surrogate passes through as its own unit, so round trips lose nothing. A value beyond
// U+10FFFF cannot be encoded and becomes U+FFFD.
void PlatformAppendUtf16Le(std::wstring_view text, std::string& out);
// units 16-bit units read from bytes (any alignment).
std::wstring PlatformUtf16LeToWide(const void* bytes, size_t units);
