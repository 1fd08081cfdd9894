// Database rows from outside: coded fixed parts, raw data, row images from native code and
// their filtering, with the layout decoded from the input (fuzz_dbrow.py).
#include "FuzzPython.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return VellFuzzPython("fuzz_dbrow", data, size);
}
