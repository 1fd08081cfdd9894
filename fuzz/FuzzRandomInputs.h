// A fuzz target's entry run from a unit test over random inputs, so the target builds and
// stays clean under the sanitizers in every build, not only a fuzzing one.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

inline void RunFuzzTargetOverRandomInputs(uint32_t seed, size_t maxLength, int rounds = 20000) {
  std::mt19937 random(seed);
  for (int round = 0; round < rounds; ++round) {
    // Exactly sized, so a read past the end leaves the allocation.
    std::vector<uint8_t> input(random() % maxLength);
    for (uint8_t& byte : input) byte = static_cast<uint8_t>(random());
    EXPECT_EQ(LLVMFuzzerTestOneInput(input.data(), input.size()), 0);
  }
}
