// The path front end.
#include "streams/VellPaths.h"

#include "python/VellModuleRegistry.h"

IVellPaths* VePaths = nullptr;

VELL_DEFINE_CLASS(VellPaths, "vell", "VellPaths", "VellPaths handles search paths") {}

bool VellPaths::Initialize() {
  return true;
}

void VellPaths::InitializeStdAppPaths() {}

void VellPaths::SetSearchPath(const char*, const wchar_t*) {}

const wchar_t* VellPaths::GetSearchPath(const char*) {
  return L"";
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

void VellPaths::GetSearchPathList(const char*, std::vector<std::wstring>&) {}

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
