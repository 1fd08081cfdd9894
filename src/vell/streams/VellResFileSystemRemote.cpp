// The remote resource file system: each operation one call of the remote file cache.
#include "streams/VellResFileSystemRemote.h"

#include "PlatformFile.h"
#include "VellResPath.h"
#include "ZorFile.h"
#include "python/VellModuleRegistry.h"
#include "streams/RemoteFileCache.h"

VELL_DEFINE_CLASS(VellResFileSystemRemote, "vell", "VellResFileSystemRemote", "") {
  c.Interface<IVellResFileSystem>();
}

namespace {

using VellResFileSystemRemoteObject = RootRefLockWR<VellResFileSystemRemote>;
// Flags 1: made by name when a script registers "Remote", not shown in the module.
VellRegisterClass s_registration(VELL_CLASS_REGISTRATION(VellResFileSystemRemoteObject, 1));

}  // namespace

bool VellResFileSystemRemote::FileExists(const std::wstring& path) {
  return VeRemoteFileCache && VeRemoteFileCache->FileExists(SwapRedToBlack(path));
}

bool VellResFileSystemRemote::IsDir(const std::wstring& path) {
  return VeRemoteFileCache && VeRemoteFileCache->IsDir(path);
}

void VellResFileSystemRemote::ListDir(const wchar_t* path, std::set<std::wstring>& names) {
  std::vector<std::string> listed;
  if (!VeRemoteFileCache || !path || !VeRemoteFileCache->ListDir(path, listed).empty()) return;
  for (const std::string& name : listed) names.insert(SwapBlackToRed(PlatformNativeToWide(name)));
}

bool VellResFileSystemRemote::Open(const wchar_t* path, IVellStream** out) {
  return VeRemoteFileCache && path && out &&
         VeRemoteFileCache->GetStreamFromPathW(SwapRedToBlack(path), out).empty();
}

bool VellResFileSystemRemote::ResolvePath(const std::wstring& path, std::wstring& physical) {
  const std::wstring swapped = SwapRedToBlack(path);
  if (!VeRemoteFileCache || !VeRemoteFileCache->FileExists(swapped)) return false;
  // The cache folder may itself be a resource path ("cache:/ResFiles"): resolved first, so that
  // the answer names a real file.
  const std::wstring cached = VeRemoteFileCache->GetCachedFilePath(swapped);
  physical = ZorGetAbsolutePath(VePaths ? VePaths->ResolvePathForWriting(cached) : cached);
  return true;
}
