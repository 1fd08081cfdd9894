// The installed-file check: every file the signed manifest lists must carry a valid
// signature, and every directory it names for a closure check may hold nothing but listed
// files. Files are read in chunks (never mapped: a file cut while mapped would end the
// process), one pass feeding the CRC-32 and the hash.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>

#include "IResFile.h"
#include "IVellClasses.h"
#include "IVellOS.h"
#include "IVellPaths.h"
#include "IVellPyOS.h"
#include "PlatformCrypto.h"
#include "PlatformFile.h"
#include "PlatformLastError.h"
#include "ZorLog.h"
#include "platform/VellPlatformServices.h"
#include "platform/VellWin32.h"
#include "platform/crypto/VellCryptoFunctions.h"
#include "platform/crypto/VellCryptoObjects.h"
#include "platform/crypto/VellManifest.h"
#include "platform/crypto/VellManifestStrings.h"
#include "platform/crypto/VellVerificationContext.h"
#include "python/VellPyErrors.h"

namespace {

ZorLogChannel_t s_channel("vell", "Manifest");

constexpr size_t kReadChunk = 1 << 20;

// Only A to Z are folded, so names that differ in the case of other letters stay different. The
// length does not change, which lets InsertListed cut the lower-case and the original text at the
// same position.
std::wstring LowerAscii(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

std::string Narrow(const std::wstring& text) {
  return PlatformWideToNative(text);
}

// Each search starts again at the beginning, so matches that a replacement creates are found too:
// /// becomes // and then /. The new text must not contain the old one, or the loop would never
// end.
void ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to) {
  for (size_t at = text.find(from); at != std::wstring::npos; at = text.find(from))
    text.replace(at, from.size(), to);
}

// The path as the user's messages show it.
std::wstring DisplayForm(const std::wstring& path) {
  std::wstring shown = VePaths ? VePaths->ResolvePath(path) : path;
  ReplaceAll(shown, L"/", L"\\");
  ReplaceAll(shown, L"\\\\", L"\\");
  ReplaceAll(shown, L"\\.\\", L"\\");
  // Takes out a directory together with the .. that follows it: a\b\..\c has its match at 3 and
  // the separator before b at 1, and erasing those five characters leaves a\c. A name that merely
  // starts with two dots is skipped, and a .. with no separator before its parent is left as it
  // is.
  for (size_t up = shown.find(L"\\.."); up != std::wstring::npos;
       up = shown.find(L"\\..", up + 1)) {
    if (up + 3 != shown.size() && shown[up + 3] != L'\\') continue;
    size_t start = up == 0 ? std::wstring::npos : shown.rfind(L'\\', up - 1);
    if (start == std::wstring::npos) continue;
    shown.erase(start, up + 3 - start);
    up = start == 0 ? 0 : start - 1;
  }
  return shown;
}

// Directory keys to the names listed in them (lower case), with the names as the manifest
// spelled them.
struct ListedDirectory {
  std::set<std::wstring> names;
  std::set<std::wstring> spellings;
};
using ListedFiles = std::map<std::wstring, ListedDirectory>;

void InsertListed(ListedFiles& listed, const std::wstring& path) {
  std::wstring spelled = path;
  ReplaceAll(spelled, L"\\", L"/");
  ReplaceAll(spelled, L"//", L"/");
  std::wstring lower = LowerAscii(spelled);
  // A directory's closing slash is stepped over, so bin:/a/ splits into bin:/ and a/ rather than
  // into itself and an empty name.
  size_t searchEnd =
      lower.size() > 1 && lower.back() == L'/' ? lower.size() - 2 : std::wstring::npos;
  size_t cut = lower.rfind(L'/', searchEnd);
  std::wstring key = cut == std::wstring::npos ? L"" : lower.substr(0, cut + 1);
  std::wstring name = cut == std::wstring::npos ? lower : lower.substr(cut + 1);
  std::wstring spelling = cut == std::wstring::npos ? spelled : spelled.substr(cut + 1);
  // This has to be asked before listed[key] creates the key. For bin:/a/B.dll, b.dll goes under
  // bin:/a/, then a/ under bin:/ and bin:/ under the empty key, where the recursion stops. This is
  // what makes a subdirectory known to VerifyDirClosure, which also writes directories with a
  // closing slash.
  bool created = listed.find(key) == listed.end();
  ListedDirectory& directory = listed[key];
  directory.names.insert(name);
  directory.spellings.insert(spelling);
  // A new key registers itself in its parent, up to the empty key.
  if (created && !key.empty()) InsertListed(listed, key);
}

bool EndsWithIgnoredSuffix(const std::wstring& lower) {
  for (const wchar_t* suffix : {L".lbw", L".cab"}) {
    std::wstring s = suffix;
    if (lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0)
      return true;
  }
  return false;
}

// Gives the file object back with Unlock when the scope ends, whatever way it is left. A copy
// would call Unlock twice, and a second Create would lose the first object.
struct ResFileRef {
  IResFile* file = nullptr;
  ~ResFileRef() {
    if (file != nullptr) file->Unlock();
  }
  bool Create() {
    void* created = nullptr;
    if (!VellCreateInstance(Ve::Clsid("vell", "ResFile"), IResFile::IID(), &created)) return false;
    file = static_cast<IResFile*>(created);
    return true;
  }
};

class HashGuard {
 public:
  ~HashGuard() {
    if (handle != 0) PlatformCrypto::DestroyHash(handle);
  }
  uint32_t handle = 0;
};

// Python mode never fails without an exception.
void EnsureException() {
  // An exception already set is kept, as it is the more exact one. Otherwise ThunkLeave gets the
  // chance to set one, its return value is only released, and a plain RuntimeError is the last
  // resort.
  if (PyErr_Occurred()) return;
  if (PyOS) {
    PyObject* none = PyOS->ThunkLeave();
    Py_XDECREF(none);
  }
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Unknown error");
}

// A message string's "%s" and "%x" filled in order (the strings are data, not formats).
std::string FillMessage(const std::string& pattern, const std::string& text,
                        std::initializer_list<uint32_t> numbers) {
  // With the numbers 0x1A and 0xFF, "crc:%x, expected:%x" becomes "crc:1a, expected:ff". A %x with
  // no number left is copied as it stands, and so is any other percent sign.
  std::string out;
  auto number = numbers.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
      out += text;
      ++i;
    } else if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'x' &&
               number != numbers.end()) {
      char hex[9];
      std::snprintf(hex, sizeof hex, "%x", *number++);
      out += hex;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Only a file that cannot be opened and a bad signature add a line to failures; a read error or a
// failed crypto call is just reported. When the file object cannot be created nothing is reported
// here, and VerifyManifest supplies the exception in Python mode.
bool VerifyManifestEntryFile(const ManifestEntry& entry, std::wstring& failures, bool pythonMode,
                             uint32_t& crcOut, uint32_t provider, uint32_t hashAlg,
                             uint32_t publicKey) {
  ResFileRef file;
  if (!file.Create()) return false;
  std::string path = Narrow(entry.path);
  if (!file.file->OpenW(entry.path, true)) {
    std::wstring line = PlatformNativeToWide(VellMessageString(110)) + DisplayForm(entry.path);
    failures += line + L"\n";
    if (pythonMode) PyErr_SetString(PyExc_RuntimeError, Narrow(line).c_str());
    return false;
  }
  HashGuard hash;
  if (!PlatformCrypto::CreateHash(provider, hashAlg, 0, 0, &hash.handle)) {
    ManifestReportCall(pythonMode, "CryptCreateHash");
    return false;
  }
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReadChunk]);
  // The CRC is there for the messages: no branch compares it with entry.crc, and the signature
  // alone decides whether the file passes.
  uLong crc = 1;
  for (;;) {
    int32_t got = file.file->Read(buffer.get(), static_cast<int32_t>(kReadChunk));
    if (got < 0) {
      if (pythonMode) {
        RaiseWin32ErrorFromErrno(path.c_str(), EIO);
      } else {
        ManifestReport(false, nullptr, "Failed to read from file %s", path.c_str());
      }
      return false;
    }
    if (got == 0) break;
    crc = crc32(crc, buffer.get(), static_cast<uInt>(got));
    if (!PlatformCrypto::HashData(hash.handle, buffer.get(), static_cast<size_t>(got), 0)) {
      ManifestReportCall(pythonMode, "CryptHashData");
      return false;
    }
  }
  crcOut = static_cast<uint32_t>(crc);
  if (PlatformCrypto::VerifySignature(hash.handle, entry.signature.data(),
                                      static_cast<uint32_t>(entry.signature.size()), publicKey,
                                      0)) {
    ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_INFO, 0, "Verification passed: \"%s\", crc:%x",
                        path.c_str(), crcOut);
    return true;
  }
  // Must be read before another call can change the last error. kNteBadSignature means the content
  // does not match; any other code means the check itself failed, and then no line goes to
  // failures.
  if (PlatformGetLastError() != PlatformCrypto::kNteBadSignature) {
    ManifestReportCall(pythonMode, "CryptVerifySignature");
    return false;
  }
  std::wstring wideLine = PlatformNativeToWide(
      FillMessage(VellMessageString(112), Narrow(DisplayForm(entry.path)), {crcOut, entry.crc}));
  if (wideLine.size() > 512) wideLine.resize(512);
  failures += wideLine + L"\n";
  ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_ERR, 0, "%s", Narrow(wideLine).c_str());
  if (pythonMode) {
    PyErr_Format(PyExc_RuntimeError, "bad signature for file %s, crc:%x, expected:%x", path.c_str(),
                 crcOut, entry.crc);
  } else if (VeOS) {
    VeOS->LogError(kVellErrorSystem, nullptr, "bad signature for file %s, crc:%x, expected:%x",
                   path.c_str(), crcOut, entry.crc);
  }
  return false;
}

// directory must end in a slash, because the lookup key ends in one and names are appended to it
// for display. unknown receives the bare names, failures the full display paths.
bool VerifyDirClosure(std::wstring& failures, std::vector<std::wstring>& unknown, bool pythonMode,
                      const ListedFiles& listed, const std::wstring& directory) {
  if (directory.empty() || directory.back() != L'/') {
    ManifestReport(pythonMode, PyExc_RuntimeError, "Invalid Dir Closure: %s",
                   Narrow(directory).c_str());
    return false;
  }
  std::wstring physical = VePaths ? VePaths->ResolvePath(directory) : directory;
  std::string native = Narrow(physical);
  DIR* dir = opendir(native.c_str());
  if (dir == nullptr) {
    PlatformSetLastErrorFromErrno(errno);
    ManifestReportCall(pythonMode, "VerifyDirClosure");
    return false;
  }
  std::multimap<std::wstring, std::wstring> found;  // lower case to the name as found
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared here and again after each entry, because the calls in the loop may set it.
  errno = 0;
  while (dirent* item = readdir(dir)) {
    std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    bool isDirectory = item->d_type == DT_DIR;
    // Some file systems give no type, and a link's own type says nothing about its target, so stat
    // follows it. A link to a directory counts as a directory; one whose target is gone counts as
    // a file.
    if (item->d_type == DT_UNKNOWN || item->d_type == DT_LNK) {
      struct stat info {};
      isDirectory = stat((native + "/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
    std::wstring wide = PlatformNativeToWide(name) + (isDirectory ? L"/" : L"");
    std::wstring lower = LowerAscii(wide);
    if (!EndsWithIgnoredSuffix(lower)) found.emplace(lower, wide);
    errno = 0;
  }
  // Saved first because closedir may overwrite errno.
  int error = errno;
  closedir(dir);
  if (error != 0) {
    PlatformSetLastErrorFromErrno(error);
    ManifestReportCall(pythonMode, "VerifyDirClosure");
    return false;
  }
  auto key = listed.find(LowerAscii(directory));
  // A directory under which no file was listed gets this empty set, so every name found in it,
  // apart from the ignored suffixes, is unknown. It is static so that the reference stays valid.
  static const ListedDirectory kNone;
  const ListedDirectory& names = key != listed.end() ? key->second : kNone;
  std::set<std::wstring> unknownNames;
  std::set<std::wstring> foundLower;
  // If the manifest spells Foo.txt and the directory holds Foo.txt and foo.txt, the lower-case
  // name occurs twice and only Foo.txt is accepted. With foo.txt alone the count is 1, and it is
  // accepted in spite of its spelling.
  for (auto it = found.begin(); it != found.end(); ++it) {
    foundLower.insert(it->first);
    bool isListed = names.names.count(it->first) != 0;
    // Two spellings of one listed name: only the manifest's own is known, since the
    // case-insensitive lookup could open either.
    if (isListed && found.count(it->first) > 1) isListed = names.spellings.count(it->second) != 0;
    if (!isListed) unknownNames.insert(it->second);
  }
  if (unknownNames.empty()) {
    if (foundLower == names.names) {
      std::string list;
      for (const std::wstring& name : names.names) list += Narrow(name) + ", ";
      ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_INFO, 0,
                          "Verified that dir %s contains only files %s", Narrow(directory).c_str(),
                          list.c_str());
    }
    return true;  // listed files that are missing are reported by their own checks
  }
  std::wstring text = PlatformNativeToWide(VellMessageString(111));
  std::wstring shownDirectory = DisplayForm(directory);
  for (const std::wstring& name : unknownNames) {
    text += shownDirectory + name + L"\n";
    unknown.push_back(name);
  }
  failures += text;
  ManifestReport(pythonMode, PyExc_RuntimeError, "VerifyDirClosure: %s", Narrow(text).c_str());
  return false;
}

bool ReadWhole(IResFile* file, std::vector<uint8_t>& bytes, bool pythonMode) {
  // A negative size or read returns false with no report of its own; the caller's EnsureException
  // covers Python mode. An empty file succeeds with no bytes and then fails in UnpackManifest as
  // an underflow.
  int32_t size = file->GetSize();
  if (size < 0) return false;
  try {
    bytes.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    if (pythonMode) {
      PyErr_NoMemory();
    } else {
      ManifestReport(false, nullptr, "No Memory");
    }
    return false;
  }
  int32_t total = 0;
  while (total < size) {
    int32_t got = file->Read(bytes.data() + total, size - total);
    if (got < 0) return false;
    if (got == 0) break;
    total += got;
  }
  if (total < size) {
    ManifestReport(pythonMode, PyExc_RuntimeError, "Read short file");
    return false;
  }
  return true;
}

// The message box stand-in: no window here, so the text goes to the log and to stderr.
void ShowErrorBox(const std::string& title, const std::string& text) {
  ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_ERR, 0, "%s: %s", title.c_str(), text.c_str());
  std::fprintf(stderr, "%s\n%s\n", title.c_str(), text.c_str());
}

}  // namespace

// result stays 0 on success and when the manifest could not be opened, read or unpacked; 1 means a
// directory check failed and 2 a file check, and 1 wins over 2 whichever comes first. Log mode
// goes on after a failed entry to collect the rest, while Python mode stops at the first.
bool VerifyManifest(int32_t& result, std::wstring& failures, bool pythonMode,
                    std::vector<std::wstring>& pathList, const std::wstring& manifestPath) {
  result = 0;
  ResFileRef file;
  if (!file.Create()) {
    if (pythonMode) EnsureException();
    return false;
  }
  if (!file.file->OpenW(manifestPath, true)) {
    const std::wstring line = L"Couldn't open file " + DisplayForm(manifestPath);
    failures += line + L"\n";
    // The line says why; an error logged earlier for something else does not.
    if (pythonMode && !PyErr_Occurred())
      ManifestReport(true, VellGetModuleError(), "%s", Narrow(line).c_str());
    return false;
  }
  std::vector<uint8_t> bytes;
  if (!ReadWhole(file.file, bytes, pythonMode)) {
    if (pythonMode) EnsureException();
    return false;
  }
  const VellVerificationContext& context = VellGetVerificationContext();
  std::vector<ManifestEntry> entries;
  std::string timestamp;
  if (!UnpackManifest(failures, pythonMode, entries, timestamp, pathList, bytes.data(),
                      bytes.size(), context.provider, PlatformCrypto::kCalgSha1, context.key)) {
    if (pythonMode) EnsureException();
    return false;
  }
  bytes.clear();
  ListedFiles listed;
  bool allPassed = true;
  // Entries are handled in manifest order, and a directory check knows just the files seen before
  // it. A directory entry must therefore come after the files it is to cover, or they are reported
  // as unknown.
  for (const ManifestEntry& entry : entries) {
    bool passed;
    // A path with a closing slash and no signature asks for a directory check: bin:/a/ with empty
    // data is one, while bin:/a/b.dll is a file.
    if (!entry.path.empty() && entry.path.back() == L'/' && entry.signature.empty()) {
      std::vector<std::wstring> unknown;
      passed = VerifyDirClosure(failures, unknown, pythonMode, listed, entry.path);
      if (!passed) result = 1;
    } else {
      uint32_t crc = 0;
      passed = VerifyManifestEntryFile(entry, failures, pythonMode, crc, context.provider,
                                       PlatformCrypto::kCalgSha1, context.key);
      // Done even when the file failed, so that a later directory check does not report it again
      // as unknown.
      InsertListed(listed, entry.path);
      if (!passed && result != 1) result = 2;
    }
    if (!passed) {
      allPassed = false;
      if (pythonMode) {
        EnsureException();
        return false;
      }
    }
  }
  std::string shown = Narrow(manifestPath);
  if (allPassed) {
    ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_INFO, 0, "Successfully verified %s", shown.c_str());
  } else {
    ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_WARN, 0, "Failed to verify %s", shown.c_str());
  }
  return allPassed;
}

bool VerifyInstalledFiles(std::vector<std::wstring>& directives) {
  int32_t result = 0;
  std::wstring failures;
  if (VerifyManifest(result, failures, false, directives, L"root:/manifest.dat")) return true;
  // After a failure, result 0 means that no entry check failed, so the second manifest is tried
  // only when the first was unusable as a whole. directives is still untouched then, but failures
  // keeps the lines of both attempts.
  if (result == 0 && VerifyManifest(result, failures, false, directives, L"bin:/manifest.dat"))
    return true;
  if (VeOS) VeOS->LogError(kVellErrorFlush, nullptr, "%s", "");
  // A failed directory check shows message 109; file failures and an unusable manifest share 106.
  ShowErrorBox(VellMessageString(107),
               VellMessageString(result == 1 ? 109 : 106) + "\n" + Narrow(failures));
  return false;
}

PyObject* PyVerifyManifestFile(PyObject*, PyObject* args) {
  PyObject* pathObject = nullptr;
  if (!PyArg_ParseTuple(args, "O:VerifyManifestFile", &pathObject)) return nullptr;
  PyObject* text = PyBytes_Check(pathObject)
                       ? PyUnicode_FromEncodedObject(pathObject, nullptr, nullptr)
                       : PyObject_Str(pathObject);
  if (text == nullptr) return nullptr;
  wchar_t* wide = PyUnicode_AsWideCharString(text, nullptr);
  Py_DECREF(text);
  if (wide == nullptr) return nullptr;
  std::wstring path = wide;
  PyMem_Free(wide);
  int32_t result = 0;
  std::wstring failures;
  std::vector<std::wstring> pathList;
  if (!VerifyManifest(result, failures, true, pathList, path)) {
    EnsureException();
    return nullptr;
  }
  PyObject* list = PyList_New(0);
  for (const std::wstring& directory : pathList) {
    PyObject* item =
        list ? PyUnicode_FromWideChar(directory.c_str(), static_cast<Py_ssize_t>(directory.size()))
             : nullptr;
    // A null list also ends here, through the null item. PyList_Append takes its own reference, so
    // the loop's own is dropped either way.
    if (item == nullptr || PyList_Append(list, item) != 0) {
      Py_XDECREF(item);
      Py_XDECREF(list);
      return nullptr;
    }
    Py_DECREF(item);
  }
  return list;
}

PyObject* PyPackManifest(PyObject*, PyObject* args) {
  PyObject* records = nullptr;
  const char* timestamp = nullptr;
  PyObject* prov = nullptr;
  int hashAlg = 0;
  // O! admits nothing but a CryptProv, and s refuses a timestamp with an embedded NUL, which
  // ManifestWriter's strlen would cut short. prov is borrowed and stays alive through args.
  if (!PyArg_ParseTuple(args, "OsO!i:PackManifest", &records, &timestamp, VellCryptProvType(),
                        &prov, &hashAlg))
    return nullptr;
  uint32_t provider = VellCryptoHandle(prov);
  if (provider == 0) return nullptr;
  return ManifestWriter(records, timestamp, provider, static_cast<uint32_t>(hashAlg));
}
