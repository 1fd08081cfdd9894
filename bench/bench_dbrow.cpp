// The rows' zero run-length code of a 64-byte fixed part, encoded and decoded, against zlib at
// level 1 doing the same with compress2 and uncompress.
#include <zlib.h>

#include <array>
#include <cstring>

#include "BenchRatio.h"
#include "net/db/DBRowRLE.h"

namespace {

// A typical fixed part: ids and counts with high zero bytes, a few floats, flags at the end.
std::array<uint8_t, 64> FixedPart() {
  std::array<uint8_t, 64> block{};
  const uint8_t values[] = {0x40, 0x42, 0x0F, 0, 0,    0, 0,    0,    0x15, 0xCD, 0x5B, 0x07,
                            0,    0,    0,    0, 0,    0, 0x80, 0x3F, 0x9A, 0x99, 0x19, 0x40,
                            0x2A, 0,    0,    0, 0x07, 0, 0x01, 0,    0,    0,    0x03};
  std::memcpy(block.data(), values, sizeof values);
  block[62] = 0x05;
  return block;
}

void BM_RLEEncodeDecode64(benchmark::State& state) {
  const auto block = FixedPart();
  std::array<uint8_t, DBRowRLEBound(64)> code{};
  std::array<uint8_t, 64> back{};
  for (auto _ : state) {
    const size_t n = DBRowRLEEncode(block.data(), block.size(), code.data());
    benchmark::DoNotOptimize(DBRowRLEDecode(code.data(), n, back.data(), back.size()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RLEEncodeDecode64);

void BM_ZlibLevel1CompressUncompress64(benchmark::State& state) {
  const auto block = FixedPart();
  std::array<uint8_t, 128> code{};
  std::array<uint8_t, 64> back{};
  for (auto _ : state) {
    uLongf n = code.size();
    compress2(code.data(), &n, block.data(), block.size(), 1);
    uLongf m = back.size();
    benchmark::DoNotOptimize(uncompress(back.data(), &m, code.data(), n));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ZlibLevel1CompressUncompress64);

}  // namespace

int main(int argc, char** argv) {
  return BenchRatioMain(argc, argv,
                        {{"run-length code vs zlib level 1, 64-byte fixed part",
                          "BM_RLEEncodeDecode64", "BM_ZlibLevel1CompressUncompress64", "<= 0.1x"}});
}
