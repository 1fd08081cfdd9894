/*
 * Converts between code points, UTF-8 and little-endian 16-bit units by bit arithmetic. Both
 * decoders join a high surrogate with the low one that follows it and hand an unpaired one on
 * unchanged, so ill-formed text passes without an error.
 */
#include "PlatformUtf16.h"

#include <cstdint>

// The lead byte carries the top bits and each further byte six more: U+20AC becomes E2 82 AC. A
// surrogate code takes the three-byte branch like its neighbours, which is how
// PlatformUtf16LeToUtf8 can keep a lone one.
void PlatformAppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

uint32_t UnitAt(const unsigned char* bytes, size_t i) {
  return static_cast<uint32_t>(bytes[2 * i]) | static_cast<uint32_t>(bytes[2 * i + 1]) << 8;
}

void AppendUnit(std::string& out, uint32_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>(unit >> 8);
}

}  // namespace

void PlatformAppendUtf16Le(std::wstring_view text, std::string& out) {
  for (wchar_t w : text) {
    const uint32_t c = static_cast<uint32_t>(w);
    if (c < 0x10000) {
      AppendUnit(out, c);
    } else if (c <= 0x10FFFF) {
      // U+1F600 less 0x10000 is 0xF600: the upper ten bits give 0xD83D, the lower ten 0xDE00.
      AppendUnit(out, 0xD800 + ((c - 0x10000) >> 10));
      AppendUnit(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      AppendUnit(out, 0xFFFD);
    }
  }
}

std::wstring PlatformUtf16LeToWide(const void* data, size_t units) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::wstring out;
  out.reserve(units);
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = UnitAt(bytes, i);
    // The bound is tested before the next unit is read, so a high surrogate at the very end stays
    // alone.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units && UnitAt(bytes, i + 1) >= 0xDC00 &&
        UnitAt(bytes, i + 1) < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (UnitAt(bytes, i + 1) - 0xDC00);
      ++i;
    }
    out += static_cast<wchar_t>(c);
  }
  return out;
}

std::string PlatformUtf16LeToUtf8(std::string_view bytes) {
  std::string out;
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) {
    // Going through uint8_t first stops a negative char from sign-extending over the upper bits.
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[2 * i])) |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[2 * i + 1])) << 8;
  };
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = unit(i);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    }
    PlatformAppendUtf8(out, c);
  }
  return out;
}
