// The bit reader's fuzz target over random and truncated inputs.
#include "FuzzRandomInputs.h"

namespace {

TEST(BitPackerFuzzTarget, RunsCleanOverRandomInputs) {
  RunFuzzTargetOverRandomInputs(99, 64);
}

}  // namespace
