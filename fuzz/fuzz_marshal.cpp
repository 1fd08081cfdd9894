// Marshal streams from an untrusted peer: every input goes to vell.marshal.Load
// (fuzz_marshal.py).
#include "FuzzPython.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return VellFuzzPython("fuzz_marshal", data, size);
}
