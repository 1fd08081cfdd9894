// The MD5 digest that checks downloaded files against their index, and `vell.md5_checksum`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "PlatformMd5.h"

class MD5 {
 public:
  // Adds bytes; nothing once finalized.
  void Update(const void* data, uint32_t length);
  // Fixes the digest; a second call does nothing.
  void Finalize();
  // 32 lower-case hexadecimal digits; the empty string before Finalize.
  char* HexDigest(char out[33]) const;

 private:
  PlatformMd5 m_context;
  uint8_t m_digest[16] = {};
  bool m_finalized = false;
};

// The lower-case hexadecimal digest of a whole buffer (any length).
std::string VellMd5Hex(const void* data, size_t length);
