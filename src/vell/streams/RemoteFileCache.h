// The remote file cache: resource files listed in file indexes, downloaded from a server on
// first use, checked by size and MD5 and kept in a cache folder that several processes may
// share. One static instance serves the process (`vell.remoteFileCache`).
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "IVellStream.h"
#include "VellClass.h"
#include "streams/VellPathArgument.h"

class VellRemoteStream;
struct PlatformStoreOutcome;

struct IndexRecord {
  std::string fileName;
  std::string md5;
  int64_t size = 0;
};

class RemoteFileCache : public IRoot {
  VELL_CLASS(RemoteFileCache, IRoot)

 public:
  // Its copies still queued for the writer are stored first: their reports come back here.
  virtual ~RemoteFileCache();

  // A stream with the file's contents at its start (one reference), or the error text.
  std::string GetStreamFromPathW(const std::wstring& path, IVellStream** out);
  bool FileExists(const std::wstring& path);
  bool IsDir(const std::wstring& path);
  std::string ListDir(const std::wstring& path, std::vector<std::string>& names);
  // The cached copy's path for a listed path; any other path unchanged.
  std::wstring GetCachedFilePath(const std::wstring& path);
  bool IsCached(const std::wstring& path);
  bool DownloadFileIndex(const std::string& name);
  void AddFileIndex(const std::string& text);
  // Lines end at a line feed or a zero byte; nothing past length is read.
  void ParseFileIndex(const char* bytes, size_t length);
  // Downloaded copies are stored on a writer thread after the request returns: this waits
  // until every queued copy is in the cache folder (or was given up, with its log line).
  void WaitForCopies();

  // The settings, copied whole by each request (scripts change them on the main thread).
  struct Settings {
    std::string server = "http://127.0.0.1:5000";
    std::string backupServer;
    std::string prefix = "/res/";
    std::wstring cacheFolder = L"cache:/ResFiles";
  };
  Settings GetSettings() const;
  template <class Change>
  void ChangeSettings(Change change) {
    std::lock_guard lock(m_settingsMutex);
    change(m_settings);
  }

  std::atomic<int64_t> bytesDownloaded{0};
  std::atomic<int64_t> bytesCached{0};
  std::atomic<int32_t> filesDownloaded{0};
  std::atomic<int32_t> filesCached{0};
  std::atomic<int32_t> filesUsedFromCache{0};
  bool fullHeaderLogging = false;
  std::atomic<bool> verifyContentsOnSave{true};
  std::atomic<bool> verifyContentsOnLoad{true};

  // The Python surface.
  bool PyDownloadFileIndex(const std::string& name) { return DownloadFileIndex(name); }
  void PyAddFileIndex(const std::string& text) { AddFileIndex(text); }
  bool PyFileExists(const VellPath& path) { return FileExists(path.text); }
  PyObject* PyGetStreamFromPath(const VellPath& path);
  PyObject* PyListDir(const VellPath& path);
  void PyWaitForCopies() { WaitForCopies(); }
  bool PyIsDir(const VellPath& path) { return IsDir(path.text); }

 private:
  bool FindIndexEntry(const std::wstring& path, IndexRecord& record);
  // The normalised path as index text; false for a path that does not normalise.
  static bool IndexKey(const std::wstring& path, std::string& key);
  void AddToDirectoryIndex(const std::string& resPath);
  bool DownloadFromServer(const std::string& server, const std::string& prefix,
                          const std::string& fileName, VellRemoteStream* stream, int64_t size,
                          const std::wstring& path);
  // expectedSize < 0: not checked.
  std::string CreateFileStreamForCachedFile(const std::wstring& cachePath, const std::string& md5,
                                            int64_t expectedSize, IVellStream** out);
  static bool VerifyChecksum(IVellStream* stream, const std::string& md5);
  // Queues the stream's bytes for the writer thread; the stream may go at once.
  void CacheContentsOfRemoteStream(VellRemoteStream* stream, const std::wstring& cachePath,
                                   const std::wstring& displayName);
  // The copy of cachePath that this process is storing is in place (or given up) on return.
  void WaitForCopy(const std::wstring& cachePath);
  void ReportStored(const PlatformStoreOutcome& outcome, const std::string& native,
                    const std::string& displayName, int32_t size);

  mutable std::mutex m_settingsMutex;
  Settings m_settings;
  // Scripts may load an index while workers look files up.
  std::shared_mutex m_indexMutex;
  std::map<std::string, IndexRecord> m_fileIndex;
  std::map<std::string, std::set<std::string>> m_directoryIndex;
};

// The process's cache; null until resource-loading start-up publishes it.
extern RemoteFileCache* VeRemoteFileCache;
// The static instance behind it.
RemoteFileCache& VellRemoteFileCacheSingleton();

// The index line's file name can be used as a path under the cache folder and on the server:
// relative, no empty or ".." segment, none of '\', ':', '?', '#' or control characters.
bool VellIsSafeIndexFileName(std::string_view name);
// The leading decimal integer of a size field, as the C library's atoi reads it (clamped).
int32_t VellIndexSize(std::string_view field);
