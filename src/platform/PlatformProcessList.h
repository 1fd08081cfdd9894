// The processes of the machine, found through /proc.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// Ids of the processes whose executable file is named name (the last part of its path, exact);
// processes that vanish or may not be inspected are left out. False when /proc cannot be read.
bool PlatformProcessIdsByExecutableName(std::string_view name, std::vector<int32_t>& ids);
