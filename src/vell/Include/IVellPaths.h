// The path front end and the resource file systems behind it: resource paths ("res:/a/b")
// resolved to files of the operating system, listed, tested and opened as streams.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "IRoot.h"
#include "IVellStream.h"
#include "ZorExport.h"

class IVellResFileSystem : public IRoot {
 public:
  VELL_INTERFACE_ID(IVellResFileSystem)

  virtual bool FileExists(const std::wstring& path) = 0;
  virtual bool IsDir(const std::wstring& path) = 0;
  // Adds the names of the directory's entries; names already there stay.
  virtual void ListDir(const wchar_t* path, std::set<std::wstring>& names) = 0;
  // Opens for reading; *out receives a stream with one reference for the caller.
  virtual bool Open(const wchar_t* path, IVellStream** out) = 0;
  virtual bool ResolvePath(const std::wstring& path, std::wstring& physical) = 0;

 protected:
  ~IVellResFileSystem() = default;
};

class IVellPaths : public IRoot {
 public:
  VELL_INTERFACE_ID(IVellPaths)

  // The standard search-path keys get their defaults where unset.
  virtual void InitializeStdAppPaths() = 0;
  // Stores a ';'-separated value under the key (a null or empty value removes the key).
  virtual void SetSearchPath(const char* key, const wchar_t* value) = 0;
  // The stored value; an unset key is added with an empty value. Valid until the key changes.
  virtual const wchar_t* GetSearchPath(const char* key) = 0;
  // The physical path of an existing file; when none exists, the path for writing.
  virtual std::wstring ResolvePath(const std::wstring& path) = 0;
  // The first candidate, existing or not.
  virtual std::wstring ResolvePathForWriting(const std::wstring& path) = 0;
  // A physical path written back as a path with the prefix root, or empty.
  virtual std::wstring ResolvePathToRoot(const std::string& root, const std::wstring& path) = 0;
  // Appends the key's expanded directories, in order; an unset key appends nothing.
  virtual void GetSearchPathList(const char* key, std::vector<std::wstring>& list) = 0;
  virtual void ListDir(const wchar_t* path, std::set<std::wstring>& names) = 0;
  virtual bool IsDir(const std::wstring& path) = 0;
  virtual bool FileExists(const std::wstring& path) = 0;
  virtual void LogSearchPaths() = 0;
  virtual bool FileExistsLocally(const wchar_t* path) = 0;
  virtual bool IsRemoteOnly(const wchar_t* path) = 0;
  virtual bool Open(const wchar_t* path, IVellStream** out) = 0;
  // The whole file in a memory stream at its start (one reference for the caller), read on a
  // worker while the calling tasklet waits where it may block; the error text, empty on success.
  virtual std::string GetFileContents(const std::wstring& path, IVellStream** out) = 0;

 protected:
  ~IVellPaths() = default;
};

// The paths singleton; null until VellInitializePaths ran.
ZOR_API extern IVellPaths* VePaths;

// Builds, publishes and sets up the paths singleton (once; later calls answer true at once).
ZOR_API bool VellInitializePaths();
