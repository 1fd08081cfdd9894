// The routing header reader's fuzz target over random inputs.
#include "FuzzRandomInputs.h"

namespace {

TEST(NetHeaderFuzzTarget, RunsCleanOverRandomInputs) {
  RunFuzzTargetOverRandomInputs(99, 64);
}

}  // namespace
