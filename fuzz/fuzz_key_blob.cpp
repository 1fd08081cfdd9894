// Key blobs from outside: every input is imported as a blob, plain and under an exponent-one
// wrapping key; whatever imports is exported again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "PlatformCrypto.h"

namespace {

// One provider handle and one wrapping key serve every input. The provider comes first, because
// the wrapping key is created in it.
struct Context {
  PlatformCrypto::Handle prov = 0;
  PlatformCrypto::Handle wrap = 0;
  Context() {
    PlatformCrypto::AcquireContext(&prov, nullptr, nullptr, PlatformCrypto::kProvRsaAes,
                                   PlatformCrypto::kCryptVerifyContext);
    PlatformCrypto::CreatePrivateExponentOneKey(prov, PlatformCrypto::kAtKeyExchange, 0, &wrap);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Context context;
  // The first pass imports without a wrapping key, the second with the shared one. A refused
  // import leaves nothing to destroy, so it just moves on.
  for (PlatformCrypto::Handle wrap : {PlatformCrypto::Handle(0), context.wrap}) {
    PlatformCrypto::Handle key = 0;
    if (!PlatformCrypto::ImportKey(context.prov, data, size, wrap, PlatformCrypto::kCryptExportable,
                                   &key))
      continue;
    for (uint32_t type : {PlatformCrypto::kPublicKeyBlob, PlatformCrypto::kPrivateKeyBlob,
                          PlatformCrypto::kPlaintextKeyBlob}) {
      uint32_t length = 0;
      // With a null buffer the call only reports the length, which then sizes the buffer for the
      // real export.
      if (PlatformCrypto::ExportKey(key, 0, type, 0, nullptr, &length)) {
        std::vector<uint8_t> out(length);
        PlatformCrypto::ExportKey(key, 0, type, 0, out.data(), &length);
      }
    }
    // Destroying within the pass keeps imported keys from piling up over many inputs.
    if (!PlatformCrypto::DestroyKey(key)) __builtin_trap();
  }
  return 0;
}
