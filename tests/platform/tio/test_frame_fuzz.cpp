// The frame reader's fuzz target over random inputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(TioFrameFuzzTarget, RunsCleanOverRandomInputs) {
  std::mt19937 random(99);
  for (int round = 0; round < 20000; ++round) {
    // Exactly sized, so a read past the end leaves the allocation.
    std::vector<uint8_t> input(random() % 24);
    for (uint8_t& byte : input) byte = static_cast<uint8_t>(random());
    EXPECT_EQ(LLVMFuzzerTestOneInput(input.data(), input.size()), 0);
  }
}

}  // namespace
