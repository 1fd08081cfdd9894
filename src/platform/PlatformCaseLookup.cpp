// Case-insensitive lookup through cached directory listings. Only a miss of the exact name
// comes here, so the cache costs nothing on the common path.
#include "PlatformCaseLookup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

// At this many directories the cache is emptied whole rather than trimmed, so the limit bounds
// memory and costs only fresh reads.
constexpr size_t kMaxCachedListings = 1024;

// Folds ASCII letters only: 'Q' becomes 'q', while the bytes of a non-ASCII UTF-8 letter stay as
// they are and must match exactly.
char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

struct Listing {
  timespec modified{};
  std::vector<std::string> names;  // sorted byte-wise
};

// One mutex guards the map and the listings in it, and is held through both the refresh and the
// search.
class ListingCache {
 public:
  // The name in directory that stands for segment, or false.
  bool Match(const std::string& directory, std::string_view segment, std::string& name) {
    struct stat info;
    // The time is taken before the directory is read; taken afterwards, it could pair an old
    // listing with a newer time and hide an added entry.
    if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    std::lock_guard lock(m_mutex);
    Listing* listing = Current(directory, info.st_mtim);
    if (!listing) return false;
    const auto exact = std::lower_bound(listing->names.begin(), listing->names.end(), segment);
    if (exact != listing->names.end() && *exact == segment) {
      name = *exact;
      return true;
    }
    // With README and Readme present, "readme" gives README, since 'E' sorts before 'e'.
    for (const std::string& candidate : listing->names) {
      if (EqualIgnoringCase(candidate, segment)) {
        name = candidate;  // the first in byte order
        return true;
      }
    }
    return false;
  }

 private:
  // The pointer leads into m_listings and lasts only until the next clear, so the caller must keep
  // holding m_mutex while using it.
  Listing* Current(const std::string& directory, const timespec& modified) {
    const auto cached = m_listings.find(directory);
    if (cached != m_listings.end() && cached->second.modified.tv_sec == modified.tv_sec &&
        cached->second.modified.tv_nsec == modified.tv_nsec)
      return &cached->second;
    Listing fresh;
    fresh.modified = modified;
    DIR* entries = opendir(directory.c_str());
    if (!entries) return nullptr;
    while (const dirent* entry = readdir(entries)) {
      const std::string_view entryName(entry->d_name);
      if (entryName != "." && entryName != "..") fresh.names.emplace_back(entryName);
    }
    closedir(entries);
    std::sort(fresh.names.begin(), fresh.names.end());
    if (m_listings.size() >= kMaxCachedListings) m_listings.clear();
    return &(m_listings[directory] = std::move(fresh));
  }

  std::mutex m_mutex;
  std::unordered_map<std::string, Listing> m_listings;
};

ListingCache& Cache() {
  static ListingCache* const s_cache = new ListingCache;  // used by workers until exit
  return *s_cache;
}

}  // namespace

bool PlatformFindIgnoringCase(const std::string& directory, std::string_view relative,
                              std::string& found) {
  std::string path = directory;
  size_t start = 0;
  // Each round moves start past the slash: for "Data/Map.txt" (12 characters) it goes 0, 5, 13,
  // and 13 ends the loop.
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == relative.npos) end = relative.size();
    const std::string_view segment = relative.substr(start, end - start);
    start = end + 1;
    if (segment.empty()) continue;
    std::string name;
    // An empty path stands for the root here; each later segment is looked up under the real name
    // found for the one before.
    if (!Cache().Match(path.empty() ? std::string("/") : path, segment, name)) return false;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
  }
  // Written only once every segment has matched, so a failed lookup leaves found alone.
  found = std::move(path);
  return true;
}
