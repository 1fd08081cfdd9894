// The alignment-proof copies: every size and relative alignment copies exactly its bytes, the
// streaming copy as the plain one, and nothing around the destination changes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "PlatformCopyBytes.h"

namespace {

using Copy = void (*)(void*, const void*, size_t);

TEST(PlatformCopyBytes, EverySizeAndAlignment) {
  constexpr size_t kGuard = 80;
  const Copy copies[] = {&PlatformCopyBytes, &PlatformStreamBytes};
  // Around the vector width, the 64-byte step and a block, with odd tails.
  const size_t sizes[] = {0, 1, 15, 16, 17, 63, 64, 65, 127, 200, 4095, 16384, 16384 + 37};
  const size_t offsets[] = {0, 1, 8, 15, 16, 33, 48, 63};
  std::vector<uint8_t> source(16384 + 37 + 64);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + 3);
  for (Copy copy : copies)
    for (size_t size : sizes)
      for (size_t from : offsets)
        for (size_t to : offsets) {
          std::vector<uint8_t> target(size + 2 * kGuard + 64, 0xEE);
          copy(target.data() + kGuard + to, source.data() + from, size);
          PlatformStreamFence();
          for (size_t i = 0; i < target.size(); ++i) {
            const bool inside = i >= kGuard + to && i < kGuard + to + size;
            const uint8_t expected = inside ? source[from + i - kGuard - to] : 0xEE;
            ASSERT_EQ(target[i], expected)
                << "size " << size << ", from +" << from << ", to +" << to << ", byte " << i
                << (copy == &PlatformStreamBytes ? ", streaming" : "");
          }
        }
}

}  // namespace
