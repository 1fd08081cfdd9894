// The path front end.
#include "streams/VellPaths.h"

#include <map>
#include <string>

#include "ZorFile.h"
#include "python/VellModuleRegistry.h"

IVellPaths* VePaths = nullptr;

VELL_DEFINE_CLASS(VellPaths, "vell", "VellPaths", "VellPaths handles search paths") {}

bool VellPaths::Initialize() {
  return true;
}

namespace {
// Stand-in key table until the paths subsystem lands: plain folders, no key references.
std::map<std::string, std::wstring>& StandInKeys() {
  static auto* keys = new std::map<std::string, std::wstring>;
  return *keys;
}
}  // namespace

void VellPaths::InitializeStdAppPaths() {
  if (StandInKeys().contains("bin")) return;
  const std::wstring exe = ZorExecutablePath();
  StandInKeys()["bin"] = exe.substr(0, exe.find_last_of(L"/\\"));
}

void VellPaths::SetSearchPath(const char* key, const wchar_t* value) {
  if (!value || !*value)
    StandInKeys().erase(key);
  else
    StandInKeys()[key] = value;
}

const wchar_t* VellPaths::GetSearchPath(const char* key) {
  return StandInKeys()[key].c_str();
}

std::wstring VellPaths::ResolvePath(const std::wstring& path) {
  return ResolvePathForWriting(path);
}

std::wstring VellPaths::ResolvePathForWriting(const std::wstring& path) {
  return path;
}

std::wstring VellPaths::ResolvePathToRoot(const std::string&, const std::wstring&) {
  return {};
}

void VellPaths::GetSearchPathList(const char* key, std::vector<std::wstring>& list) {
  auto it = StandInKeys().find(key);
  if (it == StandInKeys().end()) return;
  const std::wstring& value = it->second;
  for (size_t start = 0; start <= value.size();) {
    const size_t end = std::min(value.find(L';', start), value.size());
    if (end > start) list.push_back(value.substr(start, end - start));
    start = end + 1;
  }
}

void VellPaths::ListDir(const wchar_t*, std::set<std::wstring>&) {}

bool VellPaths::IsDir(const std::wstring&) {
  return false;
}

bool VellPaths::FileExists(const std::wstring&) {
  return false;
}

void VellPaths::LogSearchPaths() {}

bool VellPaths::FileExistsLocally(const wchar_t*) {
  return false;
}

bool VellPaths::IsRemoteOnly(const wchar_t*) {
  return false;
}

bool VellPaths::Open(const wchar_t*, IVellStream**) {
  return false;
}

std::string VellPaths::GetFileContents(const std::wstring&, IVellStream** out) {
  if (out) *out = nullptr;
  return "Couldn't open file";
}

bool VellInitializePaths() {
  if (VePaths) return true;
  static RootNoLockWR<VellPaths, VellEmptyWeakAdapter> s_paths;
  VePaths = &s_paths;
  return s_paths.Initialize();
}
