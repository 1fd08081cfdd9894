// Facts about this process that log peers are told: the machine's name, the executable, and
// the library file that holds a given address.
#pragma once

#include <cstdint>
#include <string>

// The host name (empty when it cannot be read).
std::string PlatformComputerName();
// The absolute path of the running executable (empty when unknown).
std::string PlatformExecutablePath();
// The file and load address of the loaded object holding address (empty and 0 when none).
std::string PlatformLibraryPathOf(const void* address);
uintptr_t PlatformLibraryBaseOf(const void* address);
