// Time-dilation messages from a peer: every input is delivered to the OS object's receiver and
// a frame is pumped (fuzz_simclock.py).
#include "FuzzPython.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return VellFuzzPython("fuzz_simclock", data, size);
}
