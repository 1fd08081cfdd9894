// MD5 through the crypto library's digest interface.
#include "PlatformMd5.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

namespace {

// Fetched once: a fetch per digest costs more than a small digest itself.
const EVP_MD* Md5() {
  static EVP_MD* const s_md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return s_md5;
}

// Without a context or the digest nothing could be checked: a broken installation.
void Start(EVP_MD_CTX* context) {
  if (!context || !Md5() || EVP_DigestInit_ex2(context, Md5(), nullptr) != 1) std::abort();
}

// The library takes a size_t, but its internals are safest with int-sized pieces.
void UpdateInChunks(EVP_MD_CTX* context, const void* data, size_t length) {
  constexpr size_t kChunk = size_t{1} << 30;
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const size_t part = std::min(length, kChunk);
    EVP_DigestUpdate(context, bytes, part);
    bytes += part;
    length -= part;
  }
}

void Finish(EVP_MD_CTX* context, uint8_t digest[16]) {
  unsigned int size = 16;
  EVP_DigestFinal_ex(context, digest, &size);
}

// One context a thread, kept between one-shot digests, and a started one to copy it from:
// making a context, or starting one, costs more than digesting a short text.
struct ThreadContext {
  EVP_MD_CTX* started = EVP_MD_CTX_new();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ThreadContext() { Start(started); }
  ~ThreadContext() {
    EVP_MD_CTX_free(context);
    EVP_MD_CTX_free(started);
  }
};

}  // namespace

PlatformMd5::PlatformMd5() : m_context(EVP_MD_CTX_new()) {
  Start(m_context);
}

PlatformMd5::~PlatformMd5() {
  EVP_MD_CTX_free(m_context);
}

void PlatformMd5::Update(const void* data, size_t length) {
  UpdateInChunks(m_context, data, length);
}

void PlatformMd5::Final(uint8_t digest[16]) {
  Finish(m_context, digest);
}

void PlatformHexDigest(const uint8_t digest[16], char out[33]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 15];
  }
  out[32] = '\0';
}

void PlatformMd5Hex(const void* data, size_t length, char out[33]) {
  static thread_local ThreadContext s_thread;
  if (!s_thread.context || EVP_MD_CTX_copy_ex(s_thread.context, s_thread.started) != 1)
    std::abort();
  UpdateInChunks(s_thread.context, data, length);
  uint8_t digest[16];
  Finish(s_thread.context, digest);
  PlatformHexDigest(digest, out);
}
