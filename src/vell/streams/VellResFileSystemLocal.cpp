// The local resource file system. Resolution reads one snapshot of the expanded table and holds
// no lock while it probes the disk; a name that misses is looked for again without regard to
// case, segment by segment below the search-path directory.
#include "streams/VellResFileSystemLocal.h"

#include "PlatformCaseLookup.h"
#include "PlatformFile.h"
#include "PlatformFileInfo.h"
#include "VellResPath.h"
#include "ZorLog.h"
#include "python/VellModuleRegistry.h"
#include "streams/VellFileStream.h"
#include "streams/VellSearchPathBindings.h"

// Maps paths of the form key:/rest to real files by trying the key's directories in table order.
// Setters edit the stored table under m_storedMutex and then call ExpandSearchPaths, which
// publishes a fresh expanded table; that function takes the same non-recursive mutex, so each
// setter ends its own lock first. Lookups go through Candidates, which pins one expanded table,
// and ProbeCandidate, which tests containment before it touches the disk. Open and FileExists
// build on ResolvePath, whereas IsDir and ListDir walk the candidates themselves.
VELL_DEFINE_CLASS(VellResFileSystemLocal, "vell", "VellResFileSystemLocal", "") {
  c.Interface<IVellResFileSystem>();
  VellDescribeSearchPathMethods(c, kVellLocalSearchPathDocs);
}

namespace {

using VellResFileSystemLocalObject = RootRefLockWR<VellResFileSystemLocal>;
VellRegisterClass s_registration(VELL_CLASS_REGISTRATION(VellResFileSystemLocalObject, 0));

ZorLogChannel_t s_channel("vell", "VellResFileSystemLocal");

std::string Utf8(const std::wstring& text) {
  return PlatformWideToNative(text);
}

// The directory a candidate must stay inside: its full path without a trailing '/'.
std::wstring BaseOf(const std::wstring& directory) {
  // An empty directory stands for the current one. The root keeps its single '/', which IsInside
  // treats separately.
  std::wstring base = ZorGetAbsolutePath(directory.empty() ? L"." : directory);
  if (base.size() > 1 && base.back() == L'/') base.pop_back();
  return base;
}

// A plain prefix match is not enough: for base "/game/res" and full "/game/res2/x" the first 9
// characters agree, but full[9] is '2' rather than '/', so the path counts as outside. Both
// arguments must already be absolute, because ".." is not interpreted here.
bool IsInside(const std::wstring& base, const std::wstring& full) {
  // The base "/" already ends in the separator, so the general test would look at full[1] and
  // reject "/etc".
  if (base == L"/") return !full.empty() && full.front() == L'/';
  return full.compare(0, base.size(), base) == 0 &&
         (full.size() == base.size() || full[base.size()] == L'/');
}

enum class Probe { Missing, File, Directory, Outside };

// True when directory + rest cannot leave the directory: no ".." segment, and the rest starts a
// new segment. Only paths failing this test pay for the full comparison.
bool PlainlyInside(const std::wstring& directory, const std::wstring& rest) {
  // The two strings are joined without a separator, so "/game/res" with "2/x" would name the
  // sibling "/game/res2/x".
  if (!rest.empty() && rest.front() != L'/' && rest.front() != L'\\' &&
      (directory.empty() || directory.back() != L'/'))
    return false;
  for (size_t start = 0; start < rest.size();) {
    size_t end = rest.find_first_of(L"/\\", start);
    if (end == rest.npos) end = rest.size();
    // Only a whole segment of two dots counts; "a..b" passes. A false result means not proven, not
    // outside: "/a/../b" fails here, yet the full comparison still accepts it.
    if (end - start == 2 && rest[start] == L'.' && rest[start + 1] == L'.') return false;
    start = end + 1;
  }
  // With an empty directory the rest stands alone and could be an absolute path, so it has to take
  // the full comparison.
  return !directory.empty();
}

// The candidate directory + rest: Outside when it leaves the directory, else what exists there
// with its path in found (a case-insensitive match when the exact name misses).
Probe ProbeCandidate(const std::wstring& directory, const std::wstring& rest, std::wstring& found) {
  std::wstring joined = directory + rest;
  // Backslashes become '/' before the path is made absolute, so that "..\" is seen as a parent
  // segment on this platform too.
  for (wchar_t& c : joined) {
    if (c == L'\\') c = L'/';
  }
  const std::wstring full = ZorGetAbsolutePath(joined);
  if (full.empty()) return Probe::Missing;  // too long to name a file
  std::wstring base;
  // The base stays empty when the cheap test passes. It is then computed only if the exact name
  // misses, which spares the common hit a second absolute-path call.
  if (!PlainlyInside(directory, rest)) {
    base = BaseOf(directory);
    if (!IsInside(base, full)) return Probe::Outside;
  }
  const std::string native = Utf8(full);
  // c_str() would end at an embedded null and probe a shorter name than the one that was checked,
  // so such a name counts as missing.
  PlatformPathKind kind = native.find('\0') == native.npos ? PlatformGetPathKind(native.c_str())
                                                           : PlatformPathKind::Missing;
  if (kind == PlatformPathKind::Missing) {
    if (base.empty()) base = BaseOf(directory);
    // The part below the base is what gets matched without regard to case. For base "/game/res"
    // and full "/game/res/UI/a.red" start moves from 9 to 10, leaving "UI/a.red". When nothing is
    // left, the candidate is the directory itself and there is no name to search for.
    size_t start = base.size();
    while (start < full.size() && full[start] == L'/') ++start;
    std::string matched;
    if (start >= full.size() ||
        !PlatformFindIgnoringCase(Utf8(base), Utf8(full.substr(start)), matched))
      return Probe::Missing;
    // The match may have a different spelling and its kind is not known yet, so it is probed
    // again; it may also have vanished since the search.
    kind = PlatformGetPathKind(matched.c_str());
    if (kind == PlatformPathKind::Missing) return Probe::Missing;
    found = PlatformNativeToWide(matched);
  } else {
    found = full;
  }
  return kind == PlatformPathKind::Directory ? Probe::Directory : Probe::File;
}

[[gnu::cold]] void ReportRefused(const std::wstring& path) {
  ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_WARN, 0,
                      "Refused a path that leaves its search path: %s", Utf8(path).c_str());
}

}  // namespace

// The result of splitting a path at its first colon. The directories pointer leads into the table
// object, not into this struct, so a Lookup can be returned by value and still outlive a table
// swap. It is null unless kind is Known.
struct VellResFileSystemLocal::Lookup {
  enum class Kind { NoPrefix, UnknownPrefix, Known } kind = Kind::NoPrefix;
  std::shared_ptr<const VellExpandedSearchPaths> table;  // keeps directories alive
  const std::vector<std::wstring>* directories = nullptr;
  std::wstring rest;
};

// Starts with an empty table rather than a null pointer, because lookups dereference the snapshot
// without a check, even before the first expansion.
VellResFileSystemLocal::VellResFileSystemLocal()
    : m_expanded(std::make_shared<const VellExpandedSearchPaths>()) {}

// For "res:/ui/a.red" the key is made from "res" and the rest is "/ui/a.red", with its leading
// slash. The key goes through VellSearchPathKeyOf, so lookups must use that form as well.
VellResFileSystemLocal::Lookup VellResFileSystemLocal::Candidates(const std::wstring& path) {
  Lookup lookup;
  const size_t colon = path.find(L':');
  if (colon == path.npos) return lookup;
  lookup.table = Expanded();
  const auto entry =
      lookup.table->find(VellSearchPathKeyOf(std::wstring_view(path).substr(0, colon)));
  if (entry == lookup.table->end()) {
    lookup.kind = Lookup::Kind::UnknownPrefix;
    return lookup;
  }
  lookup.kind = Lookup::Kind::Known;
  lookup.directories = &entry->second;
  lookup.rest = path.substr(colon + 1);
  return lookup;
}

// The first directory with a match wins, and each is tried both exactly and without regard to case
// before the next. A differently cased name in an earlier directory therefore beats an exact one
// in a later directory. On false, physical is left unchanged.
bool VellResFileSystemLocal::ResolvePath(const std::wstring& path, std::wstring& physical) {
  const Lookup lookup = Candidates(path);
  if (lookup.kind == Lookup::Kind::Known) {
    for (const std::wstring& directory : *lookup.directories) {
      std::wstring found;
      const Probe probe = ProbeCandidate(directory, lookup.rest, found);
      if (probe == Probe::Outside) {
        ReportRefused(path);
        return false;  // no candidate and no fallback either
      }
      if (probe == Probe::Missing) continue;
      // A directory result ends in '/', so callers can tell it from a file and append a name
      // directly.
      if (probe == Probe::Directory && found.back() != L'/') found += L'/';
      physical = std::move(found);
      return true;
    }
  }
  // Reached without a known key, and also when a known key's directories all miss: the whole text
  // is then tried as an ordinary path.
  std::wstring full;
  if (!ZorIsPathExistingFile(path, full)) return false;
  physical = full;
  return true;
}

std::wstring VellResFileSystemLocal::ResolvePath(const wchar_t* path) {
  std::wstring physical;
  return path && ResolvePath(std::wstring(path), physical) ? physical : std::wstring();
}

bool VellResFileSystemLocal::FileExists(const std::wstring& path) {
  std::wstring physical;
  return ResolvePath(path, physical);  // what resolves exists (a directory counts)
}

// Unlike ResolvePath, this walks past a file of the same name, so a directory in a later search
// path still counts. Paths without a known key give false with no disk probe.
bool VellResFileSystemLocal::IsDir(const std::wstring& path) {
  const Lookup lookup = Candidates(path);
  if (lookup.kind != Lookup::Kind::Known) return false;
  for (const std::wstring& directory : *lookup.directories) {
    std::wstring found;
    const Probe probe = ProbeCandidate(directory, lookup.rest, found);
    if (probe == Probe::Outside) {
      ReportRefused(path);
      return false;
    }
    if (probe == Probe::Directory) return true;
  }
  return false;
}

// Visits every directory of the key instead of stopping at the first hit, so layered search paths
// are listed together; the set keeps a shared name once. A refusal stops the walk.
void VellResFileSystemLocal::ListDir(const wchar_t* path, std::set<std::wstring>& names) {
  if (!path) return;
  const std::wstring text(path);
  const Lookup lookup = Candidates(text);
  if (lookup.kind != Lookup::Kind::Known) return;
  for (const std::wstring& directory : *lookup.directories) {
    std::wstring found;
    const Probe probe = ProbeCandidate(directory, lookup.rest, found);
    if (probe == Probe::Outside) {
      ReportRefused(text);
      return;
    }
    if (probe == Probe::Directory) ZorGetDirectoryContents(found, names);
  }
}

// Writes to out only on success, when Detach hands the stream to the caller. Until then the smart
// pointer holds it, so the early returns need no clean-up.
bool VellResFileSystemLocal::Open(const wchar_t* path, IVellStream** out) {
  if (!path || !out) return false;
  void* created = nullptr;
  if (!VellCreateInstance(VellFileStream::Clsid(), VellFileStream::IID(), &created)) return false;
  auto stream = VellSmartPtr<VellFileStream>::Adopt(static_cast<VellFileStream*>(created));
  const std::wstring text(path);
  std::wstring physical;
  if (!ResolvePath(text, physical)) return false;
  ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_INFO, 0, "Opening %s (%s)", Utf8(text).c_str(),
                      Utf8(physical).c_str());
  if (!stream->Open(physical, ZOR_OPEN_READ_ONLY, ZOR_SHARE_DENY_NONE)) return false;
  *out = stream.Detach();
  return true;
}

std::wstring VellResFileSystemLocal::ResolvePathForWriting(const std::wstring& path) {
  return ResolvePathForWriting(path, true);
}

// Uses only the key's first directory and never checks that the target exists, since a file to be
// written may be new. With "/data/cache" first, "cache:/x/y" gives "/data/cache/x/y". A refused
// path gives an empty string; a path without a known key, or whose key has no directories, is made
// absolute as it stands.
std::wstring VellResFileSystemLocal::ResolvePathForWriting(const std::wstring& path,
                                                           bool reportRefusal) {
  const Lookup lookup = Candidates(path);
  if (lookup.kind == Lookup::Kind::Known && !lookup.directories->empty()) {
    const std::wstring& directory = lookup.directories->front();
    std::wstring joined = directory + lookup.rest;
    const std::wstring full = ZorGetAbsolutePath(joined);
    if (!full.empty() && !IsInside(BaseOf(directory), full)) {
      if (reportRefusal) ReportRefused(path);
      return {};
    }
    return full;
  }
  return ZorGetAbsolutePath(path);
}

std::wstring VellResFileSystemLocal::ResolvePathToRoot(const std::string& root,
                                                       const std::wstring& path) {
  const auto table = Expanded();
  const auto entry = table->find(VellSearchPathKeyOf(PlatformNativeToWide(root)));
  if (entry == table->end()) return {};
  std::wstring full = ConvertRelativeToAbsolutePath(path.c_str());
  NormalizeSlashes(full);
  // Folds only A to Z, so other letters must match exactly.
  const auto lower = [](wchar_t c) { return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c; };
  for (const std::wstring& directory : entry->second) {
    std::wstring base = ConvertRelativeToAbsolutePath(directory.c_str());
    NormalizeSlashes(base);
    if (base.size() > full.size() ||
        !std::equal(base.begin(), base.end(), full.begin(),
                    [&](wchar_t a, wchar_t b) { return lower(a) == lower(b); }))
      continue;
    std::wstring result = PlatformNativeToWide(root) + L":";
    // Keeps one '/' after the colon whether or not the directory ends in one. Base "/game/res"
    // leaves "/ui/a.red" and needs nothing added, while "/game/res/" leaves "ui/a.red" and gets
    // the slash; both give "res:/ui/a.red".
    if (base.size() >= full.size() || full[base.size()] != L'/') result += L'/';
    return result + full.substr(base.size());
  }
  return {};
}

// The directory must be stored before the standard paths are set up, because the expansion they
// trigger reads m_initialWorkingDirectory.
bool VellResFileSystemLocal::InitializeWorkingDirectory() {
  const std::wstring directory = ZorGetCurrentWorkingDirectory();
  {
    std::lock_guard lock(m_storedMutex);
    m_initialWorkingDirectory = directory;
  }
  ZOR::LogFuncChannel(ZorGetDefaultLogChannel(), ZOR::LOGTYPE_INFO, 0,
                      "Current working directory is %s", Utf8(directory).c_str());
  InitializeStdAppPaths();
  return true;
}

void VellResFileSystemLocal::InitializeStdAppPaths() {
  InitializeStdAppPathsFor(ZorExecutablePath());
}

void VellResFileSystemLocal::InitializeStdAppPathsFor(const std::wstring& executable) {
  {
    std::lock_guard lock(m_storedMutex);
    VellAddStdAppPaths(m_searchPaths, executable);
  }
  ExpandSearchPaths();
}

// A null or empty value removes the key; a null key does nothing. Backslashes are stored as '/'.
void VellResFileSystemLocal::SetSearchPath(const char* key, const wchar_t* value) {
  if (!key) return;
  {
    std::lock_guard lock(m_storedMutex);
    if (value && *value) {
      std::wstring stored(value);
      for (wchar_t& c : stored) {
        if (c == L'\\') c = L'/';
      }
      m_searchPaths[key] = std::move(stored);
    } else {
      m_searchPaths.erase(key);
    }
  }
  ExpandSearchPaths();
}

// Gives the stored text as it was set, before expansion; GetSearchPathList gives the resulting
// directories.
const wchar_t* VellResFileSystemLocal::GetSearchPath(const char* key) {
  if (!key) return L"";
  std::lock_guard lock(m_storedMutex);
  return m_searchPaths[key].c_str();  // an unset key is added, empty
}

void VellResFileSystemLocal::ClearSearchPaths() {
  {
    std::lock_guard lock(m_storedMutex);
    m_searchPaths.clear();
  }
  ExpandSearchPaths();
}

// Appends to list without clearing it, and adds nothing for an unknown key.
void VellResFileSystemLocal::GetSearchPathList(const char* key, std::vector<std::wstring>& list) {
  if (!key) return;
  const auto table = Expanded();
  const auto entry = table->find(VellSearchPathKeyOf(PlatformNativeToWide(key)));
  if (entry != table->end()) list.insert(list.end(), entry->second.begin(), entry->second.end());
}

void VellResFileSystemLocal::LogSearchPaths() {
  ZorLogChannel_t& main = ZorGetDefaultLogChannel();
  ZOR::LogFuncChannel(main, ZOR::LOGTYPE_INFO, 0, "VellOS search paths:");
  for (const auto& [key, directories] : *Expanded()) {
    ZOR::LogFuncChannel(main, ZOR::LOGTYPE_INFO, 0, "%s:", key.c_str());
    for (const std::wstring& directory : directories)
      ZOR::LogFuncChannel(main, ZOR::LOGTYPE_INFO, 0, "    %s:", Utf8(directory).c_str());
  }
}

VellStoredSearchPaths VellResFileSystemLocal::GetAllSearchPaths() {
  std::lock_guard lock(m_storedMutex);
  return m_searchPaths;
}

// Returns a copy; the temporary snapshot pointer lives until the copy is complete.
VellExpandedSearchPaths VellResFileSystemLocal::GetExpandedSearchPaths() {
  return *Expanded();
}

std::wstring VellResFileSystemLocal::GetInitialWorkingDirectory() {
  std::lock_guard lock(m_storedMutex);
  return m_initialWorkingDirectory;
}

// Builds the new table completely before storing it, so a reader gets either the old table or the
// new one. Call it after each change to the stored paths, or lookups go on using the previous
// directories.
void VellResFileSystemLocal::ExpandSearchPaths() {
  std::string cycleKeys;
  std::shared_ptr<const VellExpandedSearchPaths> expanded;
  {
    // Expansions run one at a time, so the last change of the stored table is the one shown.
    std::lock_guard lock(m_storedMutex);
    expanded = std::make_shared<const VellExpandedSearchPaths>(
        VellExpandSearchPaths(m_searchPaths, m_initialWorkingDirectory, cycleKeys));
    m_expanded.Store(expanded);
  }
  // Logged after the mutex is released, so that writing the message does not hold up other users
  // of the stored table.
  if (!cycleKeys.empty()) {
    ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_ERR, 0,
                        "Search paths refer to each other in a cycle; emptied: %s",
                        cycleKeys.c_str());
  }
}

// Works on a copy, so m_storedMutex is already free when the Python objects are built.
PyObject* VellResFileSystemLocal::PyGetAllSearchPaths() {
  return VellSearchPathsToPython(GetAllSearchPaths());
}

PyObject* VellResFileSystemLocal::PyGetExpandedSearchPaths() {
  return VellSearchPathsToPython(GetExpandedSearchPaths());
}

std::vector<std::wstring> VellResFileSystemLocal::PyListDir(const VellPath& path) {
  std::set<std::wstring> names;
  ListDir(path.text.c_str(), names);
  return VellSortedNames(names);
}
