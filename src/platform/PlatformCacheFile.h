// Whole copies in a folder that several processes share: a copy is stored under a temporary
// name that one writer holds exclusively, flushed, and then given its final name without ever
// replacing a file there; a copy that exists is read without following a symbolic link.
#pragma once

#include <cstddef>
#include <string>

enum class PlatformStoreResult {
  Stored,       // the final name now holds these bytes
  Exists,       // something has the final name already (another process stored it first)
  Busy,         // another writer holds the temporary file
  NoTemporary,  // the temporary file could not be made (errno in the result)
  Failed,       // writing, flushing or naming failed (errno in the result); nothing is left
};

struct PlatformStoreOutcome {
  PlatformStoreResult result = PlatformStoreResult::Failed;
  int error = 0;
};

// Stores the bytes as target through target + ".tmp". A leftover temporary file is removed
// only when no writer holds it, so no process ever names another's half-written file.
PlatformStoreOutcome PlatformStoreFileNoReplace(const std::string& target, const void* data,
                                                size_t size);

// True when the name is a symbolic link (never followed).
bool PlatformIsSymbolicLink(const std::string& path);

// Makes one directory; true when it exists afterwards.
bool PlatformMakeDirectory(const std::string& path);
