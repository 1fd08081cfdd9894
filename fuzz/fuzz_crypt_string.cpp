// Text forms of binary data from outside: every input is decoded in every form; what decodes
// is encoded and decoded again, and must come back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "PlatformCrypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* text = reinterpret_cast<const char*>(data);
  for (uint32_t flags = 0; flags <= PlatformCrypto::kStringHexAsciiAddr; ++flags) {
    std::string bytes;
    uint32_t skipped = 0;
    uint32_t used = 0;
    if (!PlatformCrypto::StringToBinary(text, size, flags, &bytes, &skipped, &used)) continue;
    std::string again;
    std::string back;
    if (!PlatformCrypto::BinaryToString(reinterpret_cast<const uint8_t*>(bytes.data()),
                                        bytes.size(), used, &again) ||
        !PlatformCrypto::StringToBinary(again.data(), again.size(), used, &back, &skipped, &used) ||
        back != bytes)
      __builtin_trap();
  }
  return 0;
}
