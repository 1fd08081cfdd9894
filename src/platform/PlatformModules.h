// The modules mapped into the process (the program, shared libraries, the vDSO).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct PlatformModule {
  std::string baseName;  // file name without its folder
  std::string fileName;  // full path; empty when the module has no file (the vDSO)
  uint64_t size;         // span of its loaded segments
};

// Up to `capacity` modules in load order; false when they cannot be listed.
bool PlatformListModules(std::vector<PlatformModule>& modules, size_t capacity);
