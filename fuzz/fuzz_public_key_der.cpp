// DER public keys from outside: every input is decoded as SubjectPublicKeyInfo, as a PKCS#1
// public key and as a public-key blob; a key that decodes is wrapped again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "PlatformCrypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PlatformCrypto::DecodesAsSubjectPublicKeyInfo(data, size);
  std::vector<uint8_t> info;
  if (PlatformCrypto::DecodesAsRsaPublicKey(data, size) &&
      (!PlatformCrypto::RsaDerToSubjectPublicKeyInfo(data, size, &info) ||
       !PlatformCrypto::DecodesAsSubjectPublicKeyInfo(info.data(), info.size())))
    __builtin_trap();
  std::vector<uint8_t> der;
  if (PlatformCrypto::PublicKeyBlobToRsaDer(data, size, &der) &&
      !PlatformCrypto::DecodesAsRsaPublicKey(der.data(), der.size()))
    __builtin_trap();
  return 0;
}
