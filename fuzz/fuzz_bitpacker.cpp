// Fuzz target of the bit reader (libFuzzer entry): the input's first byte says how many
// control bytes follow; each picks the next read over the rest, the payload, which ends the
// input so that any read past it leaves the fuzzer's buffer. Byte runs take their lengths
// from the payload itself, as packet readers do.
#include <cstddef>
#include <cstdint>

#include "net/BitPacker.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t controls = data[0] % 32 < size ? data[0] % 32 : size - 1;
  const uint8_t* control = data + 1;
  const uint8_t* payload = control + controls;
  const size_t length = size - 1 - controls;
  BitPacker reader(payload, length);
  for (size_t i = 0; i < controls; ++i) {
    const bool wasValid = reader.IsValid();
    bool ok = false;
    bool b;
    uint32_t u32;
    int32_t i32;
    uint64_t u64 = 0;
    int64_t i64;
    uint8_t bits[32] = {};
    switch (control[i] % 8) {
      case 0:
        ok = reader.ReadBool(&b);
        break;
      case 1:
        ok = reader.ReadVarUInt32(&u32);
        break;
      case 2:
        ok = reader.ReadVarInt32(&i32);
        break;
      case 3:
        ok = reader.ReadVarUInt64(&u64);
        break;
      case 4:
        ok = reader.ReadVarInt64(&i64);
        break;
      case 5:
        ok = reader.ReadRaw64(&u64);
        break;
      case 6:
        ok = reader.ReadBits(bits, control[i] / 8);
        break;
      case 7: {
        const uint8_t* run = nullptr;
        if (reader.ReadVarUInt32(&u32) && reader.ReadBytesInPlace(u32, &run)) {
          Check(run >= payload && run + u32 <= payload + length);
          ok = true;
          for (uint32_t k = 0; k < u32; ++k) u64 += run[k];
        }
        break;
      }
    }
    // Once invalid, always invalid, and nothing succeeds on an invalid reader.
    Check(wasValid || (!reader.IsValid() && !ok));
  }
  return 0;
}
