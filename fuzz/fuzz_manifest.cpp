// Signed manifests from outside: every input is checked by vell.crypto.VerifyManifestFile
// (fuzz_manifest.py).
#include "FuzzPython.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return VellFuzzPython("fuzz_manifest", data, size);
}
