// Text helpers of the log core: cutting UTF-8 at a character boundary and widening it.
#pragma once

#include <cstddef>

namespace ZorLogText {

// The length of text[0, length) without a UTF-8 sequence that the end splits; reads only
// those bytes, so it works on a buffer that was already cut and terminated.
inline size_t Utf8CompletePrefix(const char* text, size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t lead = length;
  while (lead > 0 && length - lead < 4 && (bytes[lead - 1] & 0xC0) == 0x80) --lead;
  if (lead == 0) return length;  // no lead byte in reach: not UTF-8, keep the bytes
  const unsigned char first = bytes[lead - 1];
  const size_t needed = first < 0x80             ? 1
                        : (first & 0xE0) == 0xC0 ? 2
                        : (first & 0xF0) == 0xE0 ? 3
                        : (first & 0xF8) == 0xF0 ? 4
                                                 : 1;
  return (lead - 1) + needed > length ? lead - 1 : length;
}

// The byte length of text (length bytes) cut to at most limit bytes at a character boundary.
inline size_t Utf8CutLength(const char* text, size_t length, size_t limit) {
  return length <= limit ? length : Utf8CompletePrefix(text, limit);
}

// UTF-8 to zero-terminated wide text; bytes that do not form a valid sequence become U+FFFD.
// The output needs room for strlen(text) + 1 characters (never more characters than bytes).
inline void Utf8ToWide(const char* text, wchar_t* wide) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  while (*bytes) {
    unsigned char lead = *bytes;
    int extra = lead < 0x80             ? 0
                : (lead & 0xE0) == 0xC0 ? 1
                : (lead & 0xF0) == 0xE0 ? 2
                : (lead & 0xF8) == 0xF0 ? 3
                                        : -1;
    char32_t code = extra == 0   ? lead
                    : extra == 1 ? lead & 0x1F
                    : extra == 2 ? lead & 0x0F
                                 : lead & 0x07;
    int taken = 1;
    bool valid = extra >= 0;
    for (int i = 1; valid && i <= extra; ++i, ++taken) {
      if ((bytes[i] & 0xC0) != 0x80)
        valid = false;
      else
        code = (code << 6) | (bytes[i] & 0x3F);
    }
    static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (valid && (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)))
      valid = false;
    if (!valid) {
      *wide++ = L'\xFFFD';
      bytes += 1;
      continue;
    }
    *wide++ = static_cast<wchar_t>(code);
    bytes += taken;
  }
  *wide = L'\0';
}

}  // namespace ZorLogText
