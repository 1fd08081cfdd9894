// The version resource of a PE file (an executable or a library of the Windows format), read
// from its bytes by a reader that checks every offset against the data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct PlatformVersionStrings {
  std::string key;  // language and code page as eight hex digits ("040904b0")
  std::vector<std::pair<std::string, std::string>> strings;  // name, text (UTF-8)
};

struct PlatformVersionInfo {
  bool hasFixed = false;
  // The fixed record's 13 words: signature, structure version, file version (high, low),
  // product version (high, low), flags mask, flags, OS, type, subtype, date (high, low).
  uint32_t fixed[13] = {};
  std::vector<std::pair<uint16_t, uint16_t>> translations;  // language, code page
  std::vector<PlatformVersionStrings> tables;
};

enum class PlatformPeVersionResult { Found, NotPe, NoVersion };

PlatformPeVersionResult PlatformReadPeVersionInfo(std::string_view file, PlatformVersionInfo& info);

// The text of a string table entry (keys and names compared without regard to ASCII case),
// or null.
const std::string* PlatformVersionString(const PlatformVersionInfo& info, std::string_view key,
                                         std::string_view name);
