// Packet values from an untrusted peer: every input goes to the value reader
// (fuzz_net_value.py).
#include "FuzzPython.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return VellFuzzPython("fuzz_net_value", data, size);
}
