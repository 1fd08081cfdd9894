// Base64 for byte blocks in text. Encoding goes 12 bits at a time through a table of character
// pairs; decoding takes whole groups in one pass and leaves padding to a slow tail.
#include "serialisation/VellBase64.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kPadding = 99;

// Every 12-bit value as its two characters.
constexpr std::array<std::array<char, 2>, 4096> kPairs = [] {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (uint32_t i = 0; i < 4096; ++i) pairs[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return pairs;
}();

// Alphabet characters to their value, '=' to the padding mark, everything else to 0 ('A').
constexpr std::array<uint8_t, 256> kValues = [] {
  std::array<uint8_t, 256> values{};
  for (uint8_t i = 0; i < 64; ++i) values[static_cast<uint8_t>(kAlphabet[i])] = i;
  values['='] = kPadding;
  return values;
}();

// Each character's value placed where it lands in the group's three bytes (byte 0 lowest), so
// that a group decodes as the OR of four lookups; '=' sets bit 24 instead.
constexpr uint32_t kPaddingBit = 1u << 24;
struct PlacedValues {
  uint32_t at[4][256];
};
constexpr PlacedValues kPlaced = [] {
  PlacedValues placed{};
  for (uint32_t c = 0; c < 256; ++c) {
    const uint32_t v = kValues[c];
    if (v == kPadding) {
      for (auto& table : placed.at) table[c] = kPaddingBit;
      continue;
    }
    placed.at[0][c] = v << 2;
    placed.at[1][c] = (v >> 4) | ((v & 15) << 12);
    placed.at[2][c] = ((v >> 2) << 8) | ((v & 3) << 22);
    placed.at[3][c] = v << 16;
  }
  return placed;
}();

inline void EncodeGroup(uint32_t bits, char* out) {
  std::memcpy(out, kPairs[bits >> 12].data(), 2);
  std::memcpy(out + 2, kPairs[bits & 4095].data(), 2);
}

}  // namespace

uint32_t VellBase64Encode(const uint8_t* data, int32_t length, char* out, uint32_t capacity) {
  if (length <= 0) return 0;
  const uint32_t size = static_cast<uint32_t>(length);
  const uint32_t fullGroups = size / 3;
  const uint32_t tail = size % 3;
  const uint64_t needed = 4 * (uint64_t{fullGroups} + (tail ? 1 : 0));
  // Groups are written while they fit; a text that does not fit whole gives 0.
  const uint32_t groupsThatFit = static_cast<uint32_t>(
      needed <= capacity ? fullGroups : std::min<uint64_t>(fullGroups, capacity / 4));
  for (uint32_t g = 0; g < groupsThatFit; ++g, data += 3, out += 4)
    EncodeGroup((uint32_t{data[0]} << 16) | (uint32_t{data[1]} << 8) | data[2], out);
  if (needed > capacity) return 0;
  if (tail) {
    const uint32_t second = tail == 2 ? data[1] : 0;
    EncodeGroup((uint32_t{data[0]} << 16) | (second << 8), out);
    out[3] = '=';
    if (tail == 1) out[2] = '=';
  }
  return static_cast<uint32_t>(needed);
}

uint32_t VellBase64Decode(const char* text, uint32_t length, uint8_t* out, uint32_t capacity) {
  const auto* in = reinterpret_cast<const uint8_t*>(text);
  uint32_t written = 0;
  uint32_t at = 0;
  const auto groupBits = [&](uint32_t i) {
    return kPlaced.at[0][in[i]] | kPlaced.at[1][in[i + 1]] | kPlaced.at[2][in[i + 2]] |
           kPlaced.at[3][in[i + 3]];
  };
  // Whole groups without padding, two at a time, eight bytes stored at once (the last two are
  // overwritten by the next groups), while eight more bytes fit.
  while (at + 8 <= length && written + 8 <= capacity) {
    const uint32_t first = groupBits(at);
    const uint32_t second = groupBits(at + 4);
    if ((first | second) & kPaddingBit) break;
    const uint64_t both = uint64_t{first} | (uint64_t{second} << 24);
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(both >> (8 * i));
    std::memcpy(out + written, bytes, 8);
    written += 6;
    at += 8;
  }
  // Then one group at a time, four bytes stored at once, while four more bytes fit.
  while (at + 4 <= length && written + 4 <= capacity) {
    const uint32_t bits = groupBits(at);
    if (bits & kPaddingBit) break;  // the tail below handles padding
    const uint8_t bytes[4] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                              static_cast<uint8_t>(bits >> 16), 0};
    std::memcpy(out + written, bytes, 4);
    written += 3;
    at += 4;
  }
  for (; at < length; at += 4) {
    // Past the length a group reads as padded.
    uint32_t v[4];
    for (uint32_t i = 0; i < 4; ++i) v[i] = at + i < length ? kValues[in[at + i]] : kPadding;
    if (v[0] == kPadding || v[1] == kPadding) return written;
    const uint32_t bytes = v[2] == kPadding ? 1 : v[3] == kPadding ? 2 : 3;
    if (written + bytes > capacity) return 0;
    out[written++] = static_cast<uint8_t>((v[0] << 2) | ((v[1] >> 4) & 3));
    if (bytes == 1) return written;
    out[written++] = static_cast<uint8_t>((v[1] << 4) | ((v[2] >> 2) & 15));
    if (bytes == 2) return written;
    out[written++] = static_cast<uint8_t>((v[2] << 6) | (v[3] & 63));
  }
  return written;
}
