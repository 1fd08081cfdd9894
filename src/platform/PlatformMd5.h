// The MD5 message digest (RFC 1321) over the crypto library: the digest is fetched once per
// process and every context is a plain value of its user's.
#pragma once

#include <cstddef>
#include <cstdint>

class PlatformMd5 {
 public:
  PlatformMd5();
  ~PlatformMd5();
  PlatformMd5(const PlatformMd5&) = delete;
  PlatformMd5& operator=(const PlatformMd5&) = delete;

  // Any length: inputs past the library's per-call limit go in chunks.
  void Update(const void* data, size_t length);
  // The 16 digest bytes; the context is spent afterwards.
  void Final(uint8_t digest[16]);

 private:
  struct evp_md_ctx_st* m_context;
};

// The digest of one buffer as 32 lower-case hexadecimal digits and a terminating zero.
void PlatformMd5Hex(const void* data, size_t length, char out[33]);
// The 16 digest bytes as 32 lower-case hexadecimal digits and a terminating zero.
void PlatformHexDigest(const uint8_t digest[16], char out[33]);
