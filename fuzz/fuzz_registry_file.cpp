// The registry file reader: any bytes, read as the file's text, then every key and value found
// looked up again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "PlatformRegistryFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const PlatformRegistryFile file = PlatformParseRegistryFile(text);
  for (const PlatformRegistryKey& key : file.keys) {
    if (PlatformRegistryFindKey(file, key.path) == nullptr) __builtin_trap();
    for (const PlatformRegistryValue& value : key.values)
      if (PlatformRegistryFindValue(key, value.name) == nullptr) __builtin_trap();
  }
  return 0;
}
