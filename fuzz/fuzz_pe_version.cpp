// The PE version-resource reader: any bytes as a file, then every translation's strings
// looked up as GetFileVersionInfo does.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "PlatformPeVersion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  PlatformVersionInfo info;
  if (PlatformReadPeVersionInfo(file, info) != PlatformPeVersionResult::Found) return 0;
  for (const auto& [language, codePage] : info.translations) {
    char key[16];
    std::snprintf(key, sizeof key, "%04x%04x", language, codePage);
    for (const char* name : {"CompanyName", "FileVersion", "ProductName"})
      (void)PlatformVersionString(info, key, name);
  }
  return 0;
}
