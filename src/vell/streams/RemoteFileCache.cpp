// The remote file cache: its index, its downloads and copies, and `vell.remoteFileCache`.
#include "streams/RemoteFileCache.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <type_traits>

#include "IVellPaths.h"
#include "PlatformCacheFile.h"
#include "PlatformFile.h"
#include "VellResPath.h"
#include "ZorFile.h"
#include "ZorLog.h"
#include "ZorStatisticsEntry.h"
#include "ZorThread.h"
#include "ZorTime.h"
#include "diagnostics/TaskletZones.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"
#include "python/VellPythonObject.h"
#include "streams/RemoteCopyWriter.h"
#include "streams/VellFileStream.h"
#include "streams/VellMD5.h"
#include "streams/VellRemoteStream.h"

// Serves files named in a downloaded index: a request looks up its path, tries the copy in the
// cache folder and otherwise downloads from the primary or backup server. ParseFileIndex fills a
// file map and a directory map that share one reader/writer mutex, while the settings have a mutex
// of their own and are handed out as copies. A download is returned to its caller at once and its
// bytes are queued on the process's copy writer. Code that looks for a copy on disk therefore
// first waits for one still being stored. An index must be loaded before lookups can succeed.
RemoteFileCache* VeRemoteFileCache = nullptr;

namespace {

using Ve::EditRead;
using Ve::EditReadWrite;
using Type = ZorStatisticsType_t;

ZorLogChannel_t s_channel("vell", "RemoteFileCache");

ZorStaticStatisticsEntry s_getStreamTime("Vell/RemoteFileCache/GetStreamFromPath", false,
                                         Type::time,
                                         "Total time spent in RemoteFileCache::GetStreamFromPathW");
ZorStaticStatisticsEntry s_getStreamCount("Vell/RemoteFileCache/GetStreamFromPathCount", false,
                                          Type::counterLow,
                                          "Number of calls to RemoteFileCache::GetStreamFromPathW");
// Counts requests for files whose primary download failed, whether or not the backup then
// delivered. Index downloads do not touch it.
ZorStaticStatisticsEntry s_failedPrimary("Vell/RemoteFileCache/FailedPrimary", false,
                                         Type::counterLow,
                                         "Count of failed downloads from primary server");
ZorStaticStatisticsEntry s_failedBackup("Vell/RemoteFileCache/FailedBackup", false,
                                        Type::counterLow,
                                        "Count of failed downloads from backup server");
// Goes up when a finished download has the wrong size or, with verifyContentsOnSave set, the wrong
// checksum.
ZorStaticStatisticsEntry s_corruptDownloads("Vell/RemoteFileCache/CorruptDownloads", false,
                                            Type::counterLow, "Count of corrupt downloads");
// Goes up when a cached copy opens but its size or checksum is wrong. A copy that cannot be
// opened, or that is a link, is not counted here.
ZorStaticStatisticsEntry s_corruptFiles("Vell/RemoteFileCache/CorruptFiles", false,
                                        Type::counterLow, "Count of corrupt files in the cache");

// These texts are the results of methods that return std::string, where an empty string means
// success. Most reach scripts as the text of a RuntimeError; the two about cached copies only lead
// to a fresh download.
const char* const kNotOnServer = "File does not exist on remote server";
const char* const kCouldntDownload = "Couldn't download file";
const char* const kSizeMismatch = "Size does not match expected value";
const char* const kChecksumMismatch = "Checksum does not match expected value";
const char* const kCouldntOpenCached = "Couldn't open cached file";
const char* const kCorruptFile = "File is corrupt";
const char* const kNotResPath = "Not a valid res path";
const char* const kDirectoryNotFound = "Directory not found";

std::string Narrow(const std::wstring& text) {
  return PlatformWideToNative(text);
}

std::wstring Wide(const std::string& text) {
  return PlatformNativeToWide(text);
}

// Asks for the object by the interface ID of I, which is what makes the cast from void* valid.
// Returns null on failure. The callers here release what they get with Unlock, or pass it on to
// someone who must.
template <class I>
I* CreateByClassId(const Ve::Clsid& clsid) {
  void* out = nullptr;
  return VellCreateInstance(clsid, I::IID(), &out) ? static_cast<I*>(out) : nullptr;
}

// Adds the duration of a request to its statistic.
class RequestTimer {
 public:
  // The time is added in the destructor, so a request that returns early with an error is measured
  // too.
  RequestTimer() : m_start(ZorGetTimestamp()) {}
  ~RequestTimer() {
    // A frequency of zero would make the division meaningless, so nothing is added then.
    const uint64_t frequency = ZorGetTimestampFrequency();
    if (frequency)
      s_getStreamTime.Add(static_cast<double>(ZorGetTimestamp() - m_start) /
                          static_cast<double>(frequency));
  }

 private:
  uint64_t m_start;
};

// Before the path service exists the path is used as it stands.
std::wstring ResolvedPath(const std::wstring& path) {
  return VePaths ? VePaths->ResolvePath(path) : path;
}

// Takes an unsigned char because a plain char may be signed: bytes of 0x80 and above, as in UTF-8
// names, would then be negative and pass for control characters.
bool IsControl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

// A copy's physical place: the cache folder and the name below it, in which no link is
// followed. A cache path that does not resolve below its folder is taken as its own folder's.
struct CopyLocation {
  std::string folder;
  std::string name;
  std::string Path() const { return folder + "/" + name; }
};

// Splits a resolved path into folder and name. Folder "/c/" with path "/c/ab/x" gives {"/c",
// "ab/x"}. Folder "/c" with path "/d/x" does not match and gives {"/d", "x"}.
CopyLocation LocateCopy(const std::wstring& resolvedFolder, const std::wstring& resolvedPath) {
  std::string folder = Narrow(resolvedFolder);
  const std::string path = Narrow(resolvedPath);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // The path must go on with a slash after the folder, or "/cache2/x" would count as lying below
  // "/cache". The length test makes sure that the name is not empty.
  if (!folder.empty() && path.size() > folder.size() + 1 &&
      path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/')
    return {folder, path.substr(folder.size() + 1)};
  // Fallback for a path outside the folder: the last slash splits it. "x" alone gives {".", "x"},
  // and "/x" keeps "/" as its folder instead of an empty one.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Where a copy is written; VePaths is set.
CopyLocation LocateCopyForWriting(const std::wstring& cacheFolder, const std::wstring& cachePath) {
  // Storing a copy and waiting for it both come through here, so the two sides build the same text
  // for one copy. The writer finds pending copies by that text.
  return LocateCopy(VePaths->ResolvePathForWriting(cacheFolder),
                    VePaths->ResolvePathForWriting(cachePath));
}

}  // namespace

// An index file name is used twice: below the cache folder and at the end of a download URL. It
// must therefore neither climb out of the folder nor change how the URL is read.
bool VellIsSafeIndexFileName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // The bound is <= so that a trailing slash is seen: for "a/" the second round starts at 2, finds
  // an empty segment and rejects the name. After the last segment, start is size + 1 and the loop
  // ends.
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view segment = name.substr(start, end - start);
    // Only a segment that is exactly ".." is refused, so "a..b" passes. Empty segments cover
    // "a//b" as well as a trailing slash.
    if (segment.empty() || segment == "..") return false;
    start = end + 1;
  }
  // '?' and '#' would start a query or fragment in the URL; a backslash or colon can act as a
  // separator or drive mark in a Windows path.
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '\\' || c == ':' || c == '?' || c == '#' ||
           IsControl(static_cast<unsigned char>(c));
  });
}

// Reads a decimal size without ever failing: leading white space and one sign are skipped, reading
// stops at the first character that is not a digit, and a field without digits gives 0. "120\r"
// gives 120, so Windows line ends do no harm.
int32_t VellIndexSize(std::string_view field) {
  size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == '-' || field[i] == '+')) negative = field[i++] == '-';
  int64_t value = 0;
  // Holding the value at 2147483648 after each digit keeps the next multiplication far inside 64
  // bits, however long the field is. It is one more than INT32_MAX so that INT32_MIN can still be
  // reached with a minus sign.
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i)
    value = std::min<int64_t>(value * 10 + (field[i] - '0'), int64_t{INT32_MAX} + 1);
  // A field of "9999999999" ends here as 2147483647, and "-9999999999" as -2147483648.
  return static_cast<int32_t>(std::clamp<int64_t>(negative ? -value : value, INT32_MIN, INT32_MAX));
}

namespace {

// Script attributes over the settings and the atomic counters.
template <std::string RemoteFileCache::Settings::*Field>
PyObject* GetText(PyObject* self) {
  RemoteFileCache* cache = VellSelf<RemoteFileCache>(self);
  if (!cache) return nullptr;
  // GetSettings returns a copy made under the settings mutex, so the text cannot change while
  // Python decodes it.
  const std::string value = cache->GetSettings().*Field;
  // With surrogateescape, bytes that are not valid UTF-8 become lone surrogates instead of raising
  // an error.
  return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()),
                              "surrogateescape");
}

// The value is converted before the settings are touched, so a bad argument leaves them as they
// were. The text is moved out inside the callback, which must therefore run no more than once.
template <std::string RemoteFileCache::Settings::*Field>
PyObject* SetText(PyObject* self, PyObject* value) {
  RemoteFileCache* cache = VellSelf<RemoteFileCache>(self);
  std::string text;
  if (!cache || !VellExtractArgumentImpl(value, text, 0)) return nullptr;
  cache->ChangeSettings(
      [&](RemoteFileCache::Settings& settings) { settings.*Field = std::move(text); });
  Py_RETURN_NONE;
}

PyObject* GetCacheFolder(PyObject* self) {
  RemoteFileCache* cache = VellSelf<RemoteFileCache>(self);
  if (!cache) return nullptr;
  const std::wstring folder = cache->GetSettings().cacheFolder;
  return PyUnicode_FromWideChar(folder.data(), static_cast<Py_ssize_t>(folder.size()));
}

// A separate setter because the folder is a wide string and goes through the path conversion
// rather than the text one.
PyObject* SetCacheFolder(PyObject* self, PyObject* value) {
  RemoteFileCache* cache = VellSelf<RemoteFileCache>(self);
  std::wstring folder;
  if (!cache || !VellExtractPathArgument(value, folder, 0)) return nullptr;
  cache->ChangeSettings(
      [&](RemoteFileCache::Settings& settings) { settings.cacheFolder = std::move(folder); });
  Py_RETURN_NONE;
}

// One getter for counters of different widths: each is loaded atomically and widened to long long,
// so it needs no lock while other threads count.
template <auto Counter>
PyObject* GetCounter(PyObject* self) {
  RemoteFileCache* cache = VellSelf<RemoteFileCache>(self);
  return cache ? PyLong_FromLongLong((cache->*Counter).load()) : nullptr;
}

template <std::atomic<bool> RemoteFileCache::*Flag>
PyObject* GetFlag(PyObject* self) {
  RemoteFileCache* cache = VellSelf<RemoteFileCache>(self);
  return cache ? PyBool_FromLong((cache->*Flag).load()) : nullptr;
}

// The flag is atomic, so a request running on another thread sees the new value the next time it
// reads it, without the settings mutex.
template <std::atomic<bool> RemoteFileCache::*Flag>
PyObject* SetFlag(PyObject* self, PyObject* value) {
  RemoteFileCache* cache = VellSelf<RemoteFileCache>(self);
  bool flag = false;
  if (!cache || !VellExtractArgumentImpl(value, flag, 0)) return nullptr;
  (cache->*Flag).store(flag);
  Py_RETURN_NONE;
}

// The remote stream's process-wide limits: seconds as float, a rate as int.
template <auto Get>
PyObject* GetThreshold(PyObject*) {
  // The getter's return type picks the branch at compile time, so a floating-point limit becomes a
  // Python float and a rate a Python int.
  if constexpr (std::is_floating_point_v<decltype(Get())>)
    return PyFloat_FromDouble(Get());
  else
    return PyLong_FromLong(Get());
}

// Goes straight to a static setter of the remote stream and ignores self: the limit holds for
// every remote stream in the process, index downloads included.
template <class T, void (*Set)(T)>
PyObject* SetThreshold(PyObject*, PyObject* value) {
  T setting{};
  if (!VellExtractArgumentImpl(value, setting, 0)) return nullptr;
  Set(setting);
  Py_RETURN_NONE;
}

}  // namespace

// The table that exposes the cache to scripts. The quoted names are what scripts use, so renaming
// one breaks them, while the C++ names behind them can change freely.
VELL_DEFINE_CLASS(RemoteFileCache, "vell", "RemoteFileCache", "") {
  using C = RemoteFileCache;
  using S = RemoteFileCache::Settings;
  c.Method("DownloadFileIndex", &VellTypedMethod<&C::PyDownloadFileIndex>,
           "Download a file index from the given url.\nReturns True/False on success/failure.\n"
           ":param url: URL for the file index");
  c.Method("AddFileIndex", &VellTypedMethod<&C::PyAddFileIndex>,
           "Load the file index directly from the given string.\n:param fileIndex: string "
           "containing file index");
  c.Method("FileExists", &VellTypedMethod<&C::PyFileExists>,
           "Returns True if the file exists (either cached locally or available\non the remote "
           "server.\n:param path: res path");
  c.Method("GetStreamFromPath", &VellTypedMethod<&C::PyGetStreamFromPath>,
           "Get a stream from the given path. This may trigger a download\nof a file from the "
           "currently set server.\n:param path: res path");
  c.Method("ListDir", &VellTypedMethod<&C::PyListDir>,
           "Returns a list of files in the directory\n:param path: res path to a directory");
  c.Method("WaitForCopies", &VellTypedMethod<&C::PyWaitForCopies>,
           "Waits until every downloaded file queued for the cache folder is stored there (or\n"
           "was given up). Copies are stored in the background after GetStreamFromPath returns.");
  c.Method("isdir", &VellTypedMethod<&C::PyIsDir>,
           "Checks if the given path is a directory or a file\n:param path: res path");
  c.Property("server", Ve::VarStdString, &GetText<&S::server>, &SetText<&S::server>, EditReadWrite,
             "Server (and optionally port) to get files from.");
  c.Property("backupServer", Ve::VarStdString, &GetText<&S::backupServer>,
             &SetText<&S::backupServer>, EditReadWrite,
             "Backup server (and optionally port) to get files from if the download\nfails from "
             "the primary server.");
  c.Property("prefix", Ve::VarStdString, &GetText<&S::prefix>, &SetText<&S::prefix>, EditReadWrite,
             "Prefix added to filenames to request from server - defaults to /res/");
  c.Property("cacheFolder", Ve::VarStdWString, &GetCacheFolder, &SetCacheFolder, EditReadWrite,
             "Folder where downloaded files are cached");
  // The counters have no setter: the null in its place goes with EditRead, so scripts can read
  // them but not reset them.
  c.Property("bytesDownloaded", Ve::VarInt64, &GetCounter<&C::bytesDownloaded>, nullptr, EditRead,
             "Number of bytes successfully downloaded from server.");
  c.Property("filesDownloaded", Ve::VarInt, &GetCounter<&C::filesDownloaded>, nullptr, EditRead,
             "Number of files successfully downloaded from server.");
  c.Property("bytesCached", Ve::VarInt64, &GetCounter<&C::bytesCached>, nullptr, EditRead,
             "Number of bytes successfully cached after download. This may be lower than bytes\n"
             "downloaded, for example if another client instance also downloaded the same "
             "file,\nor if saving the file failed for any reason.");
  c.Property("filesCached", Ve::VarInt, &GetCounter<&C::filesCached>, nullptr, EditRead,
             "Number of files successfully cached after download. This may be lower than files\n"
             "downloaded, for example if another client instance also downloaded the same "
             "file,\nor if saving the file failed for any reason.");
  c.Property("filesUsedFromCache", Ve::VarInt, &GetCounter<&C::filesUsedFromCache>, nullptr,
             EditRead, "Number of files used from the cache, rather than downloading.");
  // Bound directly to the data member, unlike the two verify flags below, which go through an
  // atomic load and store.
  c.Member("fullHeaderLogging", &C::fullHeaderLogging, EditReadWrite,
           "Log all headers received from the server on network problems.");
  c.Property("verifyContentsOnSave", Ve::VarBool, &GetFlag<&C::verifyContentsOnSave>,
             &SetFlag<&C::verifyContentsOnSave>, EditReadWrite,
             "If set, the contents of downloaded files is verified against the md5 checksum\n"
             "before caching the file.");
  c.Property("verifyContentsOnLoad", Ve::VarBool, &GetFlag<&C::verifyContentsOnLoad>,
             &SetFlag<&C::verifyContentsOnLoad>, EditReadWrite,
             "If set, the contents of downloaded files is verified against the md5 checksum\n"
             "when using the file from the local cache.");
  c.Property("thresholdForWarningLongDownloads", Ve::VarDouble,
             &GetThreshold<&VellRemoteStream::GetWarningThreshold>,
             &SetThreshold<double, &VellRemoteStream::SetWarningThreshold>, EditReadWrite,
             "Threshold (in seconds) for issuing warnings on long downloads. Set to zero to "
             "disable warnings altogether.");
  c.Property("thresholdForAbortingLongDownloads", Ve::VarDouble,
             &GetThreshold<&VellRemoteStream::GetAbortThreshold>,
             &SetThreshold<double, &VellRemoteStream::SetAbortThreshold>, EditReadWrite,
             "Threshold (in seconds) for aborting long downloads. Set to zero to disable "
             "altogether.");
  c.Property("lowestTransferRate", Ve::VarInt, &GetThreshold<&VellRemoteStream::GetLowestRate>,
             &SetThreshold<int32_t, &VellRemoteStream::SetLowestRate>, EditReadWrite,
             "Lowest average rate (in bytes per second) over lowestTransferRateWindow; a "
             "slower download is aborted. Set to zero to disable.");
  c.Property("lowestTransferRateWindow", Ve::VarDouble,
             &GetThreshold<&VellRemoteStream::GetLowestRateWindow>,
             &SetThreshold<double, &VellRemoteStream::SetLowestRateWindow>, EditReadWrite,
             "Window (in seconds, whole seconds are used) over which lowestTransferRate is "
             "measured. Set to zero to disable.");
}

namespace {

using RemoteFileCacheObject = RootRefLockWR<RemoteFileCache>;
VellRegisterClass s_registration(VELL_CLASS_REGISTRATION(RemoteFileCacheObject, 0));
// Registers the address of the pointer, not its present value, which is still null when statics
// are set up.
VellRegisterModuleObject s_moduleObject("remoteFileCache",
                                        reinterpret_cast<IRoot**>(&VeRemoteFileCache));

}  // namespace

// Built on the first call; C++ makes that first construction happen once even if several threads
// arrive together.
RemoteFileCache& VellRemoteFileCacheSingleton() {
  static RootNoLockWR<RemoteFileCache, VellEmptyWeakAdapter> s_cache;
  return s_cache;
}

RemoteFileCache::~RemoteFileCache() {
  // The completion callback of each queued copy holds a plain pointer to this cache and updates
  // its counters, so no copy may be left in the queue when the members go.
  VellRemoteCopyWriter().WaitForAll();
}

RemoteFileCache::Settings RemoteFileCache::GetSettings() const {
  std::lock_guard lock(m_settingsMutex);
  return m_settings;
}

// Puts a path into the form the maps are searched by. Index lines are stored under their first
// field as written, so a file is found only if the index lists it in this normalised form.
bool RemoteFileCache::IndexKey(const std::wstring& path, std::string& key) {
  std::wstring normalized;
  if (!NormalizeResPath(path.c_str(), normalized)) return false;
  key = Narrow(normalized);
  return true;
}

// Copies the record out under the shared lock, so the caller can go on using it while another
// thread loads an index and changes the map.
bool RemoteFileCache::FindIndexEntry(const std::wstring& path, IndexRecord& record) {
  std::string key;
  if (!IndexKey(path, key)) return false;
  std::shared_lock lock(m_indexMutex);
  const auto found = m_fileIndex.find(key);
  if (found == m_fileIndex.end()) return false;
  record = found->second;
  return true;
}

bool RemoteFileCache::FileExists(const std::wstring& path) {
  IndexRecord record;
  return FindIndexEntry(path, record);
}

bool RemoteFileCache::IsDir(const std::wstring& path) {
  std::string key;
  if (!IndexKey(path, key)) return false;
  // Directory keys end with a slash, so "res:/a" and "res:/a/" must both be looked up as
  // "res:/a/".
  if (key.empty() || key.back() != '/') key += '/';
  std::shared_lock lock(m_indexMutex);
  return m_directoryIndex.count(key) != 0;
}

// Appends to names and returns an empty string on success, or an error text with names untouched.
std::string RemoteFileCache::ListDir(const std::wstring& path, std::vector<std::string>& names) {
  std::string key;
  if (!IndexKey(path, key)) return kNotResPath;
  if (key.empty() || key.back() != '/') key += '/';
  std::shared_lock lock(m_indexMutex);
  const auto found = m_directoryIndex.find(key);
  if (found == m_directoryIndex.end()) return kDirectoryNotFound;
  // Subdirectories are kept with a trailing slash, which is taken off here; the caller gets bare
  // names and has to ask IsDir to tell the two kinds apart.
  for (const std::string& entry : found->second)
    names.push_back(!entry.empty() && entry.back() == '/' ? entry.substr(0, entry.size() - 1)
                                                          : entry);
  return {};
}

// A path that is not in the index comes back unchanged, and IsCached relies on that to know that
// there is no copy to wait for.
std::wstring RemoteFileCache::GetCachedFilePath(const std::wstring& path) {
  IndexRecord record;
  if (!FindIndexEntry(path, record)) return path;
  return GetSettings().cacheFolder + L"/" + Wide(record.fileName);
}

bool RemoteFileCache::IsCached(const std::wstring& path) {
  const std::wstring cached = GetCachedFilePath(path);
  if (cached != path) WaitForCopy(cached);
  // A copy's own path listed in an index (a cache folder under "res:") would ask this again,
  // without end: such a copy counts as absent.
  return VePaths && !FileExists(cached) && VePaths->FileExistsLocally(cached.c_str());
}

// Enters each level of a path under its parent. "res:/a/b.txt" puts "a/" under "res:/" and then
// "b.txt" under "res:/a/". The caller must hold the index mutex exclusively.
void RemoteFileCache::AddToDirectoryIndex(const std::string& resPath) {
  for (size_t slash = resPath.find('/'); slash != std::string::npos;) {
    const size_t next = resPath.find('/', slash + 1);
    const std::string directory = resPath.substr(0, slash + 1);
    // The length next - slash counts one character past the name, which keeps the trailing slash
    // that marks a subdirectory. The last part runs to the end of the path and gets none.
    const std::string entry =
        resPath.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash);
    m_directoryIndex[directory].insert(entry);
    slash = next;
  }
}

// Adds to what is already loaded, so several indexes can be combined; where a path occurs twice,
// the later line wins.
void RemoteFileCache::ParseFileIndex(const char* bytes, size_t length) {
  // Held for the whole text, so a reader on another thread sees either none of this index or all
  // of it.
  std::unique_lock lock(m_indexMutex);
  for (size_t start = 0; start < length;) {
    size_t end = start;
    while (end < length && bytes[end] != '\n' && bytes[end] != '\0') ++end;
    const std::string_view line(bytes + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    size_t commas[3];
    size_t found = 0;
    // Stops at the third comma, since later ones do not separate the fields that are needed. In
    // "res:/a/b.txt,ab/x,sum,120,7" the fields are the path, file name, checksum and size, and the
    // "7" is ignored.
    for (size_t i = 0; i < line.size() && found < 3; ++i) {
      if (line[i] == ',') commas[found++] = i;
    }
    // A line without its four fields names nothing that could be fetched.
    if (found < 3) continue;
    const std::string resPath(line.substr(0, commas[0]));
    std::string fileName(line.substr(commas[0] + 1, commas[1] - commas[0] - 1));
    // Checked before the record is stored, because every later use joins this name to the cache
    // folder or to a URL without looking at it again. A refused line is logged and the rest of the
    // index still loads.
    if (!VellIsSafeIndexFileName(fileName)) {
      ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_WARN, 0,
                          "Skipping index line for %s: file name is not a plain relative path",
                          resPath.c_str());
      continue;
    }
    // The size ends at a fourth comma if there is one, otherwise at the end of the line.
    const size_t fourth = line.find(',', commas[2] + 1);
    IndexRecord record{std::move(fileName),
                       std::string(line.substr(commas[1] + 1, commas[2] - commas[1] - 1)),
                       VellIndexSize(line.substr(commas[2] + 1, fourth == std::string_view::npos
                                                                    ? std::string_view::npos
                                                                    : fourth - commas[2] - 1))};
    m_fileIndex[resPath] = std::move(record);
    AddToDirectoryIndex(resPath);
  }
}

void RemoteFileCache::AddFileIndex(const std::string& text) {
  ParseFileIndex(text.data(), text.size());
}

bool RemoteFileCache::DownloadFromServer(const std::string& server, const std::string& prefix,
                                         const std::string& fileName, VellRemoteStream* stream,
                                         int64_t size, const std::wstring& path) {
  // The three parts are joined as they are, so the prefix has to bring its own slashes: "host",
  // "/res/" and "ab/x" give "host/res/ab/x".
  return stream->Open(server + prefix + fileName, static_cast<int32_t>(size), path.c_str());
}

// Opens a copy and checks it before handing it out. An expectedSize below zero skips the size
// check and an empty md5 skips the checksum, which is how an index, with neither known, is opened.
// On success the caller owns the stream in out; on error out is null.
std::string RemoteFileCache::CreateFileStreamForCachedFile(const std::wstring& cachePath,
                                                           const std::string& md5,
                                                           int64_t expectedSize,
                                                           IVellStream** out) {
  tmTaskletZone zone(2, "RemoteFileCache::CreateFileStreamForCachedFile");
  *out = nullptr;
  auto* stream = CreateByClassId<VellFileStream>(VellFileStream::Clsid());
  if (!stream) return kCouldntOpenCached;
  const std::wstring resolved = ResolvedPath(cachePath);
  const CopyLocation copy = LocateCopy(ResolvedPath(GetSettings().cacheFolder), resolved);
  // A link below the cache folder is never followed: it counts as a corrupt copy.
  bool opened = !PlatformIsLinkBelow(copy.folder, copy.name);
  // Tries to open up to five times with a pause between tries, so a file that is briefly held by
  // someone else is not given up at once. After the fifth failure opened turns false and the error
  // path below runs.
  for (int32_t attempt = 0; opened && attempt < 5; ++attempt) {
    if (attempt > 0) ZorThreadSleep(10);
    if (stream->Open(resolved, ZOR_OPEN_READ_ONLY, ZOR_SHARE_DENY_NONE)) break;
    if (attempt == 4) opened = false;
  }
  std::string error;
  if (!opened) {
    error = kCouldntOpenCached;
  } else if ((expectedSize >= 0 && stream->GetSize() != expectedSize) ||
             (!md5.empty() && !VerifyChecksum(stream, md5))) {
    s_corruptFiles.Inc();
    error = kCorruptFile;
  }
  if (!error.empty()) {
    // The stream has not been handed out yet, so its reference must be dropped here.
    stream->Unlock();
    return error;
  }
  *out = stream;
  filesUsedFromCache++;
  return {};
}

// Compares the digest as text, so md5 must be written just as VellMd5Hex writes it.
bool RemoteFileCache::VerifyChecksum(IVellStream* stream, const std::string& md5) {
  tmTaskletZone zone(2, "VerifyChecksum");
  void* data = nullptr;
  const int32_t size = stream->GetSize();
  std::string digest;
  if (size > 0 && stream->LockData(&data, size)) {
    digest = VellMd5Hex(data, static_cast<size_t>(size));
    stream->UnlockData();
  } else {
    // A stream without bytes has nothing to lock, so the digest of empty input is used and an
    // empty file can still match its checksum.
    digest = VellMd5Hex("", 0);
  }
  // Puts the stream back at its start, so that whoever receives it reads from the first byte.
  stream->Seek(0, 0);
  return digest == md5;
}

// Returns at once if the writer has nothing pending, which spares resolving two paths on the usual
// request. Otherwise it blocks only for this one copy, not for the whole queue.
void RemoteFileCache::WaitForCopy(const std::wstring& cachePath) {
  RemoteCopyWriter& writer = VellRemoteCopyWriter();
  if (VePaths && writer.HasPending())
    writer.WaitFor(LocateCopyForWriting(GetSettings().cacheFolder, cachePath).Path());
}

void RemoteFileCache::WaitForCopies() {
  VellRemoteCopyWriter().WaitForAll();
}

// Queues the bytes for storing and returns without waiting for the disk. The stream stays with the
// caller; the queued copy shares its data block, so the bytes live on even if the stream is
// released first.
void RemoteFileCache::CacheContentsOfRemoteStream(VellRemoteStream* stream,
                                                  const std::wstring& cachePath,
                                                  const std::wstring& displayName) {
  tmTaskletZone zone(2, "RemoteFileCache::CacheContentsOfRemoteStream");
  if (!VePaths) return;
  const CopyLocation copy = LocateCopyForWriting(GetSettings().cacheFolder, cachePath);
  const int32_t size = stream->GetSize();
  std::shared_ptr<const char> data = stream->ShareData();
  // An empty file has no data block, and is a copy like any other.
  if (size != 0 && !data) return;
  RemoteCopyWriter::Copy queued{copy.folder, copy.name, std::move(data), static_cast<size_t>(size),
                                nullptr};
  // Runs on whichever thread stores the copy, possibly long after this call, so the path and name
  // are captured by value. The bare this stays valid because the destructor waits for the queue.
  queued.done = [this, native = copy.Path(), shown = Narrow(displayName),
                 size](const PlatformStoreOutcome& outcome) {
    ReportStored(outcome, native, shown, size);
  };
  // Written, flushed and named on the writer thread: the caller has the bytes already.
  VellRemoteCopyWriter().Store(std::move(queued));
}

// Called on the storing thread, so it changes nothing but atomic counters. Only a copy that was
// really stored is counted; a failure is logged and costs no more than another download later.
void RemoteFileCache::ReportStored(const PlatformStoreOutcome& outcome, const std::string& native,
                                   const std::string& displayName, int32_t size) {
  switch (outcome.result) {
    case PlatformStoreResult::Stored:
      ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_INFO, 0, "Cached %s as %s", displayName.c_str(),
                          native.c_str());
      filesCached++;
      bytesCached += size;
      break;
    case PlatformStoreResult::NoTemporary:
      ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_WARN, 0,
                          "Couldn't create file %s, yet it does not exist",
                          (native + ".tmp").c_str());
      break;
    case PlatformStoreResult::WriteFailed:
      ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_WARN, 0, "Failed to write file %s: %s",
                          (native + ".tmp").c_str(), std::strerror(outcome.error));
      break;
    case PlatformStoreResult::Failed:
      ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_WARN, 0,
                          "Failed to rename file %s, yet it does not exist", native.c_str());
      break;
    case PlatformStoreResult::Exists:  // another process stored it first
    case PlatformStoreResult::Busy:    // another process is storing it
      break;
  }
}

// Returns an empty string and a stream the caller must Unlock, or an error text and a null out. A
// bad copy in the cache is not an error for the caller: it is removed and the file is downloaded.
std::string RemoteFileCache::GetStreamFromPathW(const std::wstring& path, IVellStream** out) {
  tmTaskletZone zone(2, "Vell/RemoteFileCache/GetStreamFromPath");
  RequestTimer timer;
  s_getStreamCount.Inc();
  *out = nullptr;
  IndexRecord record;
  if (!FindIndexEntry(path, record)) return kNotOnServer;
  // One snapshot serves the whole download, so a script that changes the server or prefix
  // meanwhile cannot mix old and new values in one request.
  const Settings settings = GetSettings();
  const std::wstring cachePath = settings.cacheFolder + L"/" + Wide(record.fileName);

  // A copy this process is still storing is there in a moment: no second download.
  WaitForCopy(cachePath);
  if (VePaths && VePaths->FileExistsLocally(cachePath.c_str())) {
    // The size is compared on each load, but the checksum, which means reading the whole file,
    // only if verifyContentsOnLoad is set.
    const std::string error = CreateFileStreamForCachedFile(
        cachePath, verifyContentsOnLoad ? record.md5 : std::string(), record.size, out);
    if (error.empty()) return {};
    ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_ERR, 0, "%s - %s", error.c_str(),
                        Narrow(cachePath).c_str());
    const CopyLocation copy =
        LocateCopy(ResolvedPath(settings.cacheFolder), ResolvedPath(cachePath));
    // The bad copy has to go before the new one is queued, because storing does not replace a file
    // that exists. If removal fails, the download still goes ahead and the caller still gets its
    // stream.
    if (!PlatformRemoveFileBelow(copy.folder, copy.name))
      ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_WARN, 0, "Couldn't remove file %s: %s",
                          copy.Path().c_str(), std::strerror(errno));
  }

  auto* stream = CreateByClassId<VellRemoteStream>(VellRemoteStream::Clsid());
  if (!stream) return kCouldntDownload;
  bool downloaded = DownloadFromServer(settings.server, settings.prefix, record.fileName, stream,
                                       record.size, path);
  if (!downloaded) {
    s_failedPrimary.Inc();
    if (!settings.backupServer.empty()) {
      ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_ERR, 0,
                          "Download failed for %s from %s - retrying from backup server",
                          Narrow(path).c_str(), VellRedactUrl(settings.server).c_str());
      // The same stream object is opened again for the backup server, with the same prefix and
      // file name. The backup is asked only if the primary download fails, not if its bytes turn
      // out to be wrong.
      downloaded = DownloadFromServer(settings.backupServer, settings.prefix, record.fileName,
                                      stream, record.size, path);
      if (!downloaded) s_failedBackup.Inc();
    }
  }
  std::string error;
  if (!downloaded) {
    error = kCouldntDownload;
  } else {
    // Counted before the checks, so a transfer that completes but is then rejected is part of
    // these totals.
    const int32_t size = stream->GetSize();
    filesDownloaded++;
    bytesDownloaded += size;
    // The size is compared first, so a download of the wrong length is refused without hashing it.
    if (size != record.size) {
      s_corruptDownloads.Inc();
      error = kSizeMismatch;
    } else if (verifyContentsOnSave && !stream->VerifyContents(record.md5)) {
      s_corruptDownloads.Inc();
      error = kChecksumMismatch;
    }
  }
  if (!error.empty()) {
    stream->Unlock();
    return error;
  }
  // Comes after the checks, so bytes that were rejected never enter the cache folder.
  CacheContentsOfRemoteStream(stream, cachePath, path);
  *out = stream;
  return {};
}

// Loads an index from its cached copy if there is one, else from the primary server; the backup
// server is not asked. Returns false if the download fails or the data cannot be locked. An index
// that parses to no usable lines still counts as success.
bool RemoteFileCache::DownloadFileIndex(const std::string& name) {
  const Settings settings = GetSettings();
  const std::string url = settings.server + settings.prefix + name;
  const std::wstring cachePath = settings.cacheFolder + L"/" + Wide(name);
  IVellStream* stream = nullptr;
  if (VePaths && VePaths->FileExists(cachePath)) {
    ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_INFO, 0, "Index %s exists locally", name.c_str());
    // The returned text is ignored: if the copy cannot be opened, stream stays null and the
    // download below takes over.
    CreateFileStreamForCachedFile(cachePath, {}, -1, &stream);
  }
  if (!stream) {
    ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_INFO, 0, "Downloading index from %s",
                        VellRedactUrl(url).c_str());
    auto* remote = CreateByClassId<VellRemoteStream>(VellRemoteStream::Clsid());
    if (!remote) return false;
    // Set before Open, since that is the call that talks to the server.
    remote->SetFullHeaderLogging(fullHeaderLogging);
    if (!remote->Open(url, 0, nullptr)) {
      remote->Unlock();
      return false;
    }
    // An empty index loads nothing: it is not kept, so the next run asks for it again. A kept
    // one is there when this returns, for the next call to find.
    if (remote->GetSize() > 0) {
      CacheContentsOfRemoteStream(remote, cachePath, L"remote file index");
      WaitForCopy(cachePath);
    }
    // From here on a cached and a downloaded index are treated alike, and the single Unlock at the
    // end releases either one.
    stream = remote;
  }
  const int32_t size = stream->GetSize();
  void* data = nullptr;
  const bool parsed = stream->LockData(&data, size);
  if (parsed) {
    ParseFileIndex(static_cast<const char*>(data), static_cast<size_t>(size));
    // Parsing copies the fields into the maps, so nothing points into the stream's data once it is
    // unlocked.
    stream->UnlockData();
  }
  stream->Unlock();
  return parsed;
}

PyObject* RemoteFileCache::PyGetStreamFromPath(const VellPath& path) {
  IVellStream* stream = nullptr;
  const std::string error = GetStreamFromPathW(path.text, &stream);
  if (!error.empty()) {
    PyErr_SetString(PyExc_RuntimeError, error.c_str());
    return nullptr;
  }
  if (!stream) Py_RETURN_NONE;
  PyObject* wrapper = VellWrapObjectForPython(stream->GetRoot());
  // Drops the reference obtained from GetStreamFromPathW, whether or not the wrapper could be
  // made; leaving it out would leak the stream.
  stream->Unlock();
  return wrapper;
}

PyObject* RemoteFileCache::PyListDir(const VellPath& path) {
  std::vector<std::string> names;
  const std::string error = ListDir(path.text, names);
  if (!error.empty()) {
    PyErr_SetString(PyExc_RuntimeError, error.c_str());
    return nullptr;
  }
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(names.size()));
  // If the list could not be created, the loop is skipped and the null goes back to Python with
  // its error set.
  for (size_t i = 0; list && i < names.size(); ++i) {
    PyObject* name = PyUnicode_DecodeUTF8(names[i].data(), static_cast<Py_ssize_t>(names[i].size()),
                                          "surrogateescape");
    if (!name) {
      // Releasing a partly filled list is fine: it frees the names already in it and skips the
      // empty slots.
      Py_DECREF(list);
      return nullptr;
    }
    // Takes over the reference to name, so there is no Py_DECREF for it. It fits only because the
    // list is new and each slot is filled once.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), name);
  }
  return list;
}
