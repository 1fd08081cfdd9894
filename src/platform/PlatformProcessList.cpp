/*
 * Walks /proc once and collects the pids whose executable's file name equals the one asked for.
 * IsProcessDirectory picks the numeric entries and yields the pid, then ExecutableNameMatches
 * reads that process's own entries; a process that ends in between fails those reads and counts as
 * no match. The result is a snapshot, so an id can be stale by the time it is used.
 */
#include "PlatformProcessList.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

bool IsProcessDirectory(const char* entry, int32_t& pid) {
  if (!*entry) return false;
  int64_t value = 0;
  for (const char* c = entry; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + (*c - '0');
    // Tested after each digit, so value cannot overflow however long the name is: 2147483647
    // passes, 2147483648 is refused.
    if (value > INT32_MAX) return false;
  }
  pid = static_cast<int32_t>(value);
  return true;
}

// The executable's file name: from the exe link when it may be read, else the kernel's
// command name (cut to 15 bytes, so compared only when the name fits).
bool ExecutableNameMatches(int32_t pid, std::string_view name) {
  const std::string base = "/proc/" + std::to_string(pid);
  char target[PATH_MAX];
  const ssize_t length = readlink((base + "/exe").c_str(), target, sizeof target - 1);
  if (length > 0) {
    std::string_view path(target, static_cast<size_t>(length));
    constexpr std::string_view kDeleted = " (deleted)";
    // The kernel appends this mark to the link once the running file has been unlinked or
    // replaced; without the cut such a process would not match.
    if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted)
      path.remove_suffix(kDeleted.size());
    const size_t slash = path.rfind('/');
    return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == name;
  }
  if (name.size() > 15) return false;
  FILE* file = std::fopen((base + "/comm").c_str(), "r");
  if (!file) return false;
  char comm[32] = {};
  const bool read = std::fgets(comm, sizeof comm, file) != nullptr;
  std::fclose(file);
  if (!read) return false;
  comm[std::strcspn(comm, "\n")] = '\0';
  return name == comm;
}

}  // namespace

bool PlatformProcessIdsByExecutableName(std::string_view name, std::vector<int32_t>& ids) {
  ids.clear();
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  while (const dirent* entry = readdir(proc)) {
    int32_t pid = 0;
    if (IsProcessDirectory(entry->d_name, pid) && ExecutableNameMatches(pid, name))
      ids.push_back(pid);
  }
  closedir(proc);
  return true;
}
