// The zero run-length code of rows (see the header).
#include "net/db/DBRowRLE.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr size_t kMaxRun = 8;

// Nibbles go out low first; a new control byte is opened when a low nibble is due.
class NibbleWriter {
 public:
  explicit NibbleWriter(uint8_t* out) : out_(out) {}
  void Code(uint8_t code) {
    if (low_) {
      control_ = at_;
      out_[at_++] = code;
    } else {
      out_[control_] = static_cast<uint8_t>(out_[control_] | (code << 4));
    }
    low_ = !low_;
  }
  void Literal(const uint8_t* bytes, size_t k) {
    std::memcpy(out_ + at_, bytes, k);
    at_ += k;
  }
  size_t Size() const { return at_; }
  // True when the last code went into a low nibble.
  bool LastWasLow() const { return !low_; }
  void Drop(size_t n) { at_ -= n; }

 private:
  uint8_t* out_;
  size_t at_ = 0;
  size_t control_ = 0;
  bool low_ = true;
};

// The run at `at`: the zero or the non-zero bytes there, at most 8, never past n. Eight bytes
// are classified at once where eight remain (bytes little-endian in the word).
size_t RunLength(const uint8_t* block, size_t at, size_t n, bool zero) {
  static_assert(std::endian::native == std::endian::little);
  if (n - at >= kMaxRun) {
    uint64_t w;
    std::memcpy(&w, block + at, sizeof w);
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    const uint64_t zeros = ~(((w & kLow7) + kLow7) | w) & kHigh;  // high bit set: a zero byte
    const uint64_t stop = zero ? ~zeros & kHigh : zeros;
    return stop ? static_cast<size_t>(__builtin_ctzll(stop)) / 8 : kMaxRun;
  }
  size_t end = at + 1;
  while (end < n && (block[end] == 0) == zero) ++end;
  return end - at;
}

}  // namespace

size_t DBRowRLEEncode(const uint8_t* block, size_t n, uint8_t* out) {
  NibbleWriter writer(out);
  size_t trailingZeroCodes = 0;
  for (size_t at = 0; at < n;) {
    const bool zero = block[at] == 0;
    const size_t k = RunLength(block, at, n, zero);
    const size_t end = at + k;
    if (zero) {
      writer.Code(static_cast<uint8_t>(7 + k));
      ++trailingZeroCodes;
    } else {
      writer.Code(static_cast<uint8_t>(8 - k));
      writer.Literal(block + at, k);
      trailingZeroCodes = 0;
    }
    at = end;
  }
  if (trailingZeroCodes > 0) writer.Drop((trailingZeroCodes + (writer.LastWasLow() ? 1 : 0)) / 2);
  return writer.Size();
}

bool DBRowRLEDecode(const uint8_t* code, size_t codeLength, uint8_t* block, size_t n) {
  if (n == 0) return true;
  size_t in = 0;
  size_t out = 0;
  while (in < codeLength && out < n) {
    const uint8_t control = code[in++];
    for (const uint8_t nibble :
         {static_cast<uint8_t>(control & 0x0F), static_cast<uint8_t>(control >> 4)}) {
      if (out == n) break;
      const size_t k = nibble >= 8 ? nibble - 7u : 8u - nibble;
      if (k > n - out) return false;
      if (nibble >= 8) {
        std::memset(block + out, 0, k);
      } else {
        const size_t available = std::min(k, codeLength - in);
        if (available > 0) std::memcpy(block + out, code + in, available);
        in += available;
        if (available < k) {
          // The input ends inside a literal: the rest of the block stays zero.
          std::memset(block + out + available, 0, n - out - available);
          return true;
        }
      }
      out += k;
    }
  }
  std::memset(block + out, 0, n - out);
  return true;
}
