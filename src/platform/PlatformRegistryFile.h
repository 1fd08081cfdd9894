// The registry as a read-only text file in the format of the registry editor's exports
// ("Windows Registry Editor Version 5.00"), kept at $XDG_CONFIG_HOME/vell/registry.reg.
// String data is held as narrow (UTF-8) text, as the narrow registry calls return it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct PlatformRegistryValue {
  std::string name;  // empty: the key's default value (@)
  uint32_t type = 0;
  std::string data;
};

struct PlatformRegistryKey {
  std::string path;  // full root name, then the subkeys, separated by '\'
  std::vector<PlatformRegistryValue> values;
};

struct PlatformRegistryFile {
  std::vector<PlatformRegistryKey> keys;
  std::vector<size_t> badLines;  // 1-based numbers of the lines that were skipped
  bool hasHeader = false;        // false: nothing was read
};

// Never reads past the text; a line it cannot read is skipped and listed.
PlatformRegistryFile PlatformParseRegistryFile(std::string_view text);

// The key (names compared without regard to ASCII case), or null.
const PlatformRegistryKey* PlatformRegistryFindKey(const PlatformRegistryFile& file,
                                                   std::string_view path);
const PlatformRegistryValue* PlatformRegistryFindValue(const PlatformRegistryKey& key,
                                                       std::string_view name);

// Where the file lives.
std::string PlatformRegistryFilePath();
