// Packet keys from names.
#include "net/VellNetKey.h"

#include "ZorHash.h"

namespace {
constexpr uint32_t kFnvOffsetBasis = 0x811C9DC5u;
constexpr uint32_t kFnvPrime = 0x01000193u;
}  // namespace

int32_t VellNetKeyFromName(const char* name) {
  if (!name || !*name) return 0;
  // The terminating zero leaves the exclusive-or unchanged: one more multiplication.
  return static_cast<int32_t>(Zor::HashString(name, kFnvOffsetBasis) * kFnvPrime);
}
