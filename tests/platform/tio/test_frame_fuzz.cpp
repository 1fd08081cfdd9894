// The frame reader's fuzz target over random inputs.
#include "FuzzRandomInputs.h"

namespace {

TEST(TioFrameFuzzTarget, RunsCleanOverRandomInputs) {
  RunFuzzTargetOverRandomInputs(99, 24);
}

}  // namespace
