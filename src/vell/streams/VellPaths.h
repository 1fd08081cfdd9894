// The path front end: the paths singleton and its ordered list of resource file systems. The
// list is an immutable snapshot swapped whole, so workers walk it while scripts change it.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "IVellPaths.h"
#include "VellClass.h"
#include "streams/VellPathArgument.h"
#include "streams/VellSnapshot.h"

class VellResFileSystemLocal;

class VellPaths : public IVellPaths {
  VELL_CLASS(VellPaths, IVellPaths)

 public:
  VellPaths();
  virtual ~VellPaths();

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

  void ClearSearchPaths();
  std::string RegisterFileSystemBeforeLocal(const std::string& name);
  std::string RegisterFileSystemAfterLocal(const std::string& name);
  // The error kind (1: no such file system) and its message; kind 0 on success.
  std::pair<int32_t, std::string> UnregisterFileSystem(const std::string& name);
  bool IsFileSystemRegistered(const std::string& name);
  std::string OpenWithMode(const std::wstring& path, const std::string* mode, IVellStream** out);
  VellResFileSystemLocal& Local() { return *m_local; }

  // The Python surface.
  void PyInitializeStdAppPaths() { InitializeStdAppPaths(); }
  void PySetSearchPath(const std::string& key, const VellPath& value) {
    SetSearchPath(key.c_str(), value.text.c_str());
  }
  std::wstring PyGetSearchPath(const std::string& key) { return GetSearchPath(key.c_str()); }
  void PyClearSearchPaths() { ClearSearchPaths(); }
  std::wstring PyResolvePath(const VellPath& path) { return ResolvePath(path.text); }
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
  std::wstring PyInitialWorkingDirectory();
  bool PyFileExistsLocally(const VellPath& path) { return FileExistsLocally(path.text.c_str()); }
  PyObject* PyGetFileContentsWithYield(const VellPath& path);
  PyObject* PyRegisterFileSystemBeforeLocal(const std::string& name);
  PyObject* PyRegisterFileSystemAfterLocal(const std::string& name);
  PyObject* PyUnregisterFileSystem(const std::string& name);
  bool PyIsFileSystemRegistered(const std::string& name) { return IsFileSystemRegistered(name); }

 private:
  // The file systems in the order they are asked. The references are counted without locks,
  // so only the thread that changes the list takes or releases them: a list that the last
  // walker lets go of (on any thread) is retired, and its references are released at the
  // next change or at the end.
  struct FileSystemList {
    std::vector<IVellResFileSystem*> items;  // one reference each
  };
  using FileSystems = std::shared_ptr<const FileSystemList>;

  FileSystems Snapshot() const { return m_fileSystems.Load(); }
  // A published list of these file systems, whose references it takes over.
  FileSystems MakeList(std::vector<IVellResFileSystem*> items);
  // A copy of the current items with a reference of its own to each (changing thread).
  std::vector<IVellResFileSystem*> CopyItems();
  void Retire(const FileSystemList* list);
  void ReleaseRetired();
  std::string RegisterFileSystem(const std::string& name, bool after);

  VellResFileSystemLocal* m_local = nullptr;  // one reference, set by Initialize
  std::mutex m_changeMutex;                   // one change of the list at a time
  VellSnapshot<FileSystemList> m_fileSystems;
  std::mutex m_retiredMutex;
  std::vector<IVellResFileSystem*> m_retired;  // references of retired lists, to release
};
