// The local resource file system: search-path keys mapped to directories of the local disk.
// Worker threads resolve through an expanded table that is rebuilt aside and swapped in whole,
// so a change of search paths never disturbs a resolution in flight.
#pragma once

#include <memory>
#include <mutex>

#include "IVellPaths.h"
#include "VellClass.h"
#include "streams/VellPathArgument.h"
#include "streams/VellSearchPaths.h"
#include "streams/VellSnapshot.h"

class VellResFileSystemLocal : public IVellResFileSystem {
  VELL_CLASS(VellResFileSystemLocal, IVellResFileSystem)

 public:
  VellResFileSystemLocal();
  virtual ~VellResFileSystemLocal() = default;

  bool FileExists(const std::wstring& path) override;
  bool IsDir(const std::wstring& path) override;
  void ListDir(const wchar_t* path, std::set<std::wstring>& names) override;
  bool Open(const wchar_t* path, IVellStream** out) override;
  bool ResolvePath(const std::wstring& path, std::wstring& physical) override;

  bool InitializeWorkingDirectory();
  void InitializeStdAppPaths();
  // The standard keys for an executable at that path ('/'-separated).
  void InitializeStdAppPathsFor(const std::wstring& executable);
  void SetSearchPath(const char* key, const wchar_t* value);
  const wchar_t* GetSearchPath(const char* key);
  void ClearSearchPaths();
  void GetSearchPathList(const char* key, std::vector<std::wstring>& list);
  std::wstring ResolvePathForWriting(const std::wstring& path);
  // The same, leaving the report of a refused path to the caller when reportRefusal is false.
  std::wstring ResolvePathForWriting(const std::wstring& path, bool reportRefusal);
  std::wstring ResolvePathToRoot(const std::string& root, const std::wstring& path);
  // This file system alone: the physical path, or empty.
  std::wstring ResolvePath(const wchar_t* path);
  void LogSearchPaths();
  VellStoredSearchPaths GetAllSearchPaths();
  VellExpandedSearchPaths GetExpandedSearchPaths();
  std::wstring GetInitialWorkingDirectory();

  // The Python surface.
  void PyInitializeStdAppPaths() { InitializeStdAppPaths(); }
  void PySetSearchPath(const std::string& key, const VellPath& value) {
    SetSearchPath(key.c_str(), value.text.c_str());
  }
  std::wstring PyGetSearchPath(const std::string& key) { return GetSearchPath(key.c_str()); }
  void PyClearSearchPaths() { ClearSearchPaths(); }
  std::wstring PyResolvePath(const VellPath& path) { return ResolvePath(path.text.c_str()); }
  std::wstring PyResolvePathForWriting(const VellPath& path) {
    return ResolvePathForWriting(path.text);
  }
  std::wstring PyResolvePathToRoot(const std::string& root, const VellPath& path) {
    return ResolvePathToRoot(root, path.text);
  }
  PyObject* PyGetAllSearchPaths();
  PyObject* PyGetExpandedSearchPaths();
  std::vector<std::wstring> PyListDir(const VellPath& path);
  bool PyIsDir(const VellPath& path) { return IsDir(path.text); }
  bool PyExists(const VellPath& path) { return FileExists(path.text); }
  std::wstring PyInitialWorkingDirectory() { return GetInitialWorkingDirectory(); }

 private:
  struct Lookup;
  // The candidates of a prefixed path; Lookup says why there are none.
  Lookup Candidates(const std::wstring& path);
  void ExpandSearchPaths();
  std::shared_ptr<const VellExpandedSearchPaths> Expanded() const { return m_expanded.Load(); }

  std::mutex m_storedMutex;  // the stored table and the initial working directory
  std::wstring m_initialWorkingDirectory;
  VellStoredSearchPaths m_searchPaths;
  VellSnapshot<VellExpandedSearchPaths> m_expanded;
};
