// The remote resource file system: paths served by the remote file cache. Object files are
// looked up in their black form and listed under their red names. No state of its own.
#pragma once

#include "IVellPaths.h"
#include "VellClass.h"

class VellResFileSystemRemote : public IVellResFileSystem {
  VELL_CLASS(VellResFileSystemRemote, IVellResFileSystem)

 public:
  virtual ~VellResFileSystemRemote() = default;

  bool FileExists(const std::wstring& path) override;
  bool IsDir(const std::wstring& path) override;
  void ListDir(const wchar_t* path, std::set<std::wstring>& names) override;
  // May download: blocks the calling thread for the transfer.
  bool Open(const wchar_t* path, IVellStream** out) override;
  // Never downloads: the path of the cached copy, whether it exists yet or not.
  bool ResolvePath(const std::wstring& path, std::wstring& physical) override;
};
