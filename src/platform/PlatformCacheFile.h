// Whole copies in a folder that several processes share: a copy is stored under a temporary
// name that one writer holds exclusively, flushed, and then given its final name without ever
// replacing a file there. Below the folder no symbolic link is ever followed: every directory
// of a name is opened on its own without following one.
#pragma once

#include <cstddef>
#include <string>

enum class PlatformStoreResult {
  Stored,       // the final name now holds these bytes
  Exists,       // something has the final name already (another process stored it first)
  Busy,         // another writer holds the temporary file
  NoTemporary,  // the temporary file could not be made (errno in the result)
  WriteFailed,  // writing or flushing the bytes failed (errno in the result); nothing is left
  Failed,       // naming the written file failed (errno in the result); nothing is left
};

struct PlatformStoreOutcome {
  PlatformStoreResult result = PlatformStoreResult::Failed;
  int error = 0;
};

// Stores the bytes as folder/name through folder/name + ".tmp". The folder is made when
// missing; name is relative and its directories are made below the folder, never through a
// link. A link at the final name is no copy: it is removed first. A leftover temporary file is
// removed only when no writer holds it, so no process ever names another's half-written file.
PlatformStoreOutcome PlatformStoreFileNoReplace(const std::string& folder, const std::string& name,
                                                const void* data, size_t size);

// The same in two steps, so that a batch of copies shares its flushes: the constructor writes
// the bytes under the temporary name, held, and starts them for the disk; Complete flushes
// them and gives the final name. A store destroyed before Complete leaves nothing behind.
class PlatformCopyStore {
 public:
  PlatformCopyStore(const std::string& folder, const std::string& name, const void* data,
                    size_t size);
  PlatformCopyStore(const PlatformCopyStore&) = delete;
  PlatformCopyStore& operator=(const PlatformCopyStore&) = delete;
  ~PlatformCopyStore();
  PlatformStoreOutcome Complete();

 private:
  PlatformStoreOutcome Begin(const std::string& folder, const std::string& name, const void* data,
                             size_t size);
  void Discard();

  PlatformStoreOutcome m_outcome;
  std::string m_target;
  std::string m_temporary;
  int m_dir = -1;  // the directory that holds both names
  int m_fd = -1;   // the temporary file, held
  bool m_completed = false;
};

// Removes folder/name, reached without following a link below the folder; true when it is gone.
bool PlatformRemoveFileBelow(const std::string& folder, const std::string& name);

// True when folder/name is reached through a symbolic link below the folder, or is one.
bool PlatformIsLinkBelow(const std::string& folder, const std::string& name);

// Writes the bytes to a fresh file beside path and renames it over the name: whatever the name
// was (a link too) is replaced, never written through. Result Stored, NoTemporary, WriteFailed
// or Failed.
PlatformStoreOutcome PlatformReplaceFile(const std::string& path, const void* data, size_t size);
