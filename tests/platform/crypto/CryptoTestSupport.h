// Small helpers of the crypto tests: hex, a verify-context provider, a key from its bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "PlatformCrypto.h"
#include "PlatformLastError.h"

namespace CryptoTest {

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte; an odd digit at the end is dropped, so "0a1" gives the single byte
// 0x0a. A pair that does not start with a hex digit makes std::stoi throw.
inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// High nibble first and in lower case, so expected strings compared with the result must be lower
// case too.
inline std::string ToHex(const uint8_t* data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

inline std::string ToHex(const Bytes& data) {
  return ToHex(data.data(), data.size());
}

inline Bytes ToBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// A provider of the process; released with the fixture.
class CryptoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counted before the provider is acquired, so the provider's own handle must be gone again
    // when TearDown compares.
    m_before = PlatformCrypto::LiveHandleCount();
    ASSERT_TRUE(PlatformCrypto::AcquireContext(&m_prov, nullptr, nullptr,
                                               PlatformCrypto::kProvRsaAes,
                                               PlatformCrypto::kCryptVerifyContext));
  }
  void TearDown() override {
    // The release has to come before the count below, or the provider itself could show up as a
    // leak.
    EXPECT_TRUE(PlatformCrypto::ReleaseContext(m_prov, 0));
    EXPECT_EQ(PlatformCrypto::LiveHandleCount(), m_before) << "a test left handles behind";
  }

  // A symmetric key of the given bytes through a plain-text blob.
  PlatformCrypto::Handle PlainKey(uint32_t algId, const Bytes& secret, uint32_t flags = 0) {
    // Blob layout: a four-byte header, the algorithm id, the key length in bytes, then the key
    // itself. Both numbers are written lowest byte first, so a 24-byte key gives 18 00 00 00.
    Bytes blob = {PlatformCrypto::kPlaintextKeyBlob, 2, 0, 0};
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(algId >> (8 * i)));
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(secret.size() >> (8 * i)));
    blob.insert(blob.end(), secret.begin(), secret.end());
    PlatformCrypto::Handle key = 0;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The caller owns the key and must destroy it before TearDown counts handles.
    EXPECT_TRUE(PlatformCrypto::ImportKey(m_prov, blob.data(), blob.size(), 0, flags, &key))
        << std::hex << PlatformGetLastError();
    return key;
  }

  Bytes HashOf(uint32_t algId, const Bytes& data) {
    PlatformCrypto::Handle hash = 0;
    EXPECT_TRUE(PlatformCrypto::CreateHash(m_prov, algId, 0, 0, &hash));
    EXPECT_TRUE(PlatformCrypto::HashData(hash, data.data(), data.size(), 0));
    uint32_t size = 0;
    // With a null buffer the call only reports the size of the hash value, which sizes the vector
    // for the second call.
    EXPECT_TRUE(PlatformCrypto::GetHashParam(hash, PlatformCrypto::kHpHashVal, nullptr, &size, 0));
    Bytes value(size);
    EXPECT_TRUE(
        PlatformCrypto::GetHashParam(hash, PlatformCrypto::kHpHashVal, value.data(), &size, 0));
    PlatformCrypto::DestroyHash(hash);
    return value;
  }

  PlatformCrypto::Handle m_prov = 0;
  size_t m_before = 0;
};

}  // namespace CryptoTest
