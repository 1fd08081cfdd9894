// The path front end: the paths singleton and its ordered list of resource file systems.
#pragma once

#include "IVellPaths.h"
#include "VellClass.h"

// Declares the concrete class behind the IVellPaths interface. Callers set and read search paths
// by key, resolve a path for reading or for writing, turn one back into a path under a root, and
// test, list or open what it names. Apart from what VELL_CLASS adds, the class declares no data
// members here.
class VellPaths : public IVellPaths {
  VELL_CLASS(VellPaths, IVellPaths)

 public:
  virtual ~VellPaths() = default;

  bool Initialize();

  void InitializeStdAppPaths() override;
  void SetSearchPath(const char* key, const wchar_t* value) override;
  const wchar_t* GetSearchPath(const char* key) override;
  std::wstring ResolvePath(const std::wstring& path) override;
  std::wstring ResolvePathForWriting(const std::wstring& path) override;
  std::wstring ResolvePathToRoot(const std::string& root, const std::wstring& path) override;
  void GetSearchPathList(const char* key, std::vector<std::wstring>& list) override;
  void ListDir(const wchar_t* path, std::set<std::wstring>& names) override;
  bool IsDir(const std::wstring& path) override;
  bool FileExists(const std::wstring& path) override;
  void LogSearchPaths() override;
  bool FileExistsLocally(const wchar_t* path) override;
  bool IsRemoteOnly(const wchar_t* path) override;
  bool Open(const wchar_t* path, IVellStream** out) override;
  std::string GetFileContents(const std::wstring& path, IVellStream** out) override;
};
