// The rows' zero run-length code: the worked vectors, the decoder's edge rules, and round
// trips of random blocks with zero runs.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "net/db/DBRowRLE.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Blocks are run through the zero run-length coder and back, against fixed vectors and random
// data. Encode reserves DBRowRLEBound bytes, the room the encoder may need, and then shrinks the
// result to the length it returns. The code does not store the block's size, so the decoder must
// be given it.
Bytes Encode(const Bytes& block) {
  Bytes out(DBRowRLEBound(block.size()));
  out.resize(DBRowRLEEncode(block.data(), block.size(), out.data()));
  return out;
}

struct Vector {
  Bytes block;
  Bytes code;
};

TEST(DBRowRLE, WorkedVectorsCodeAndDecodeExactly) {
  // A control byte holds two steps, low half first: n below 8 copies 8 - n literals, and n from 8
  // up writes n - 7 zeros. So 0x97 copies one byte and writes two zeros.
  const Vector vectors[] = {
      {{0x01, 0x00, 0x00, 0x02}, {0x97, 0x01, 0x07, 0x02}},
      {{0x05, 0x00}, {0x87, 0x05}},
      {Bytes(13, 0), {}},
      {{}, {}},
      {{0x00, 0x05, 0x00}, {0x78, 0x05}},  // the trailing control byte of zeros is dropped
      {Bytes(17, 0x01), {0x00, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0x07, 1}},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(Encode(v.block), v.code);
    Bytes decoded(v.block.size(), 0xEE);
    ASSERT_TRUE(DBRowRLEDecode(v.code.data(), v.code.size(), decoded.data(), decoded.size()));
    EXPECT_EQ(decoded, v.block);
  }
}

struct DecodeCase {
  const char* what;
  Bytes code;
  size_t blockSize;
  bool ok;
  Bytes block;
};

TEST(DBRowRLE, DecoderEdgeRules) {
  // A step that overruns the block fails, but input that ends early only leaves zeros. A full
  // block ends decoding before the next step is looked at, so 0x0F into nothing succeeds.
  const DecodeCase cases[] = {
      {"zero run past the end", {0x0A}, 2, false, {}},
      {"literal past the end", {0x06, 1, 2}, 1, false, {}},
      {"input past a full block is ignored",
       {0x97, 0x01, 0x07, 0x02, 0xFF, 0xFF},
       4,
       true,
       {1, 0, 0, 2}},
      {"a cut literal is zero-filled", {0x05, 7, 8}, 5, true, {7, 8, 0, 0, 0}},
      {"exhausted input zero-fills", {0x07, 9}, 1, true, {9}},
      {"nothing into nothing", {0x0F}, 0, true, {}},
  };
  for (const DecodeCase& c : cases) {
    // The 0xEE fill shows that the decoder writes the zeros itself.
    Bytes block(c.blockSize, 0xEE);
    EXPECT_EQ(DBRowRLEDecode(c.code.data(), c.code.size(), block.data(), block.size()), c.ok)
        << c.what;
    if (c.ok) {
      EXPECT_EQ(block, c.block) << c.what;
    }
  }
}

TEST(DBRowRLE, RandomBlocksWithZeroRunsRoundTrip) {
  std::mt19937 random(27);
  for (int round = 0; round < 2000; ++round) {
    Bytes block(random() % 80);
    for (auto& b : block) b = random() % 3 == 0 ? static_cast<uint8_t>(random()) : 0;
    const Bytes code = Encode(block);
    ASSERT_LE(code.size(), DBRowRLEBound(block.size()));
    Bytes decoded(block.size(), 0xEE);
    ASSERT_TRUE(DBRowRLEDecode(code.data(), code.size(), decoded.data(), decoded.size()));
    ASSERT_EQ(decoded, block);
  }
}

}  // namespace
