// The object builders' tasklets as a test sets them: the current tasklet, whether it may
// block, and its yields, which run the test's hook and fail from the count given.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "serialisation/ReaderTasklets.h"

class FakeTasklets final : public IVellReaderTasklets {
 public:
  int64_t current = 1;
  bool canBlock = true;
  int32_t yields = 0;
  int32_t failAt = -1;  // the yield that fails (the tasklet is killed there); -1: none
  std::function<void()> onYield;

  int64_t Current() override { return current; }
  bool CanBlock() override { return canBlock; }
  bool WakeAndYield() override {
    ++yields;
    if (auto hook = std::exchange(onYield, nullptr)) hook();
    return yields != failAt;
  }
};
