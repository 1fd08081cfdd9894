// Conversions at the Python boundary: member writes and reads and typed calls of the test
// fixture classes, with values decoded from the input (fuzz_conversions.py).
#include "FuzzPython.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return VellFuzzPython("fuzz_conversions", data, size);
}
