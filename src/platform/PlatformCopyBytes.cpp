// Buffer copies in 16-byte vector moves, whose speed does not depend on alignment.
#include "PlatformCopyBytes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

#if defined(__SSE2__)
template <bool kStreaming>
void CopyInVectors(char* out, const char* in, size_t size) {
  if constexpr (kStreaming) {
    // Non-temporal stores want an aligned destination.
    const size_t head = std::min(size, (16 - (reinterpret_cast<uintptr_t>(out) & 15)) & 15);
    std::memcpy(out, in, head);
    out += head;
    in += head;
    size -= head;
  }
  constexpr size_t kStep = 64;
  for (; size >= kStep; size -= kStep, in += kStep, out += kStep) {
    __m128i lanes[4];
    for (int i = 0; i < 4; ++i)
      lanes[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
    for (int i = 0; i < 4; ++i) {
      auto* lane = reinterpret_cast<__m128i*>(out + 16 * i);
      if constexpr (kStreaming)
        _mm_stream_si128(lane, lanes[i]);
      else
        _mm_storeu_si128(lane, lanes[i]);
    }
  }
  // The tail is under 64 bytes: memcpy never takes its string-instruction path there.
  std::memcpy(out, in, size);
}
#else
template <bool>
void CopyInVectors(char* out, const char* in, size_t size) {
  std::memcpy(out, in, size);
}
#endif

}  // namespace

void PlatformCopyBytes(void* to, const void* from, size_t size) {
  CopyInVectors<false>(static_cast<char*>(to), static_cast<const char*>(from), size);
}

void PlatformStreamBytes(void* to, const void* from, size_t size) {
  CopyInVectors<true>(static_cast<char*>(to), static_cast<const char*>(from), size);
}

void PlatformStreamFence() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}
