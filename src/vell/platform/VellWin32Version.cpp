// vell.win32.GetFileVersionInfo over the PE reader (PlatformPeVersion.h).
#include <cerrno>
#include <cstdio>

#include "PlatformLastError.h"
#include "PlatformPeVersion.h"
#include "PlatformProcFile.h"
#include "PyCpp.h"
#include "platform/VellWin32.h"
#include "platform/VellWin32Functions.h"

namespace {

// Returns the version resource of a PE file as a dict. PyGetFileVersionInfo loads the whole file,
// has it parsed, then adds the fixed numbers under a single backslash and the texts under a path
// made of language, code page and name. An unreadable file, a file that is not PE and a PE file
// without a version each raise their own Windows error.
constexpr uint32_t kErrorBadExeFormat = 193;
constexpr uint32_t kErrorResourceTypeNotFound = 1813;
// 1 GiB, the size limit passed to the read; size_t{1} makes the shift happen in size_t.
constexpr size_t kLargestFile = size_t{1} << 30;

// The names that are looked up for each translation; other strings in the resource do not reach
// the dict.
constexpr const char* kStringNames[] = {
    "Comments",       "InternalName",   "ProductName",     "CompanyName",
    "LegalCopyright", "ProductVersion", "FileDescription", "LegalTrademarks",
    "PrivateBuild",   "FileVersion",    "SpecialBuild",
};

// high is widened before the shift, since shifting a 32-bit value by 32 is undefined. 0x00010002
// and 0x00030004 give 0x0001000200030004.
unsigned long long Joined(uint32_t high, uint32_t low) {
  return (static_cast<unsigned long long>(high) << 32) | low;
}

// K reads an unsigned long long and k an unsigned long from the variable arguments, so the types
// must fit exactly; that is why the single fields are cast. f[0] and f[1] are not returned.
PyObject* FixedDict(const uint32_t (&f)[13]) {
  return Py_BuildValue("{s:K,s:K,s:K,s:k,s:k,s:k,s:k,s:k}", "FileVersion", Joined(f[2], f[3]),
                       "ProductVersion", Joined(f[4], f[5]), "FileDate", Joined(f[11], f[12]),
                       "FileFlagsMask", static_cast<unsigned long>(f[6]), "FileFlags",
                       static_cast<unsigned long>(f[7]), "FileOS", static_cast<unsigned long>(f[8]),
                       "FileType", static_cast<unsigned long>(f[9]), "FileSubtype",
                       static_cast<unsigned long>(f[10]));
}

}  // namespace

PyObject* PyGetFileVersionInfo(PyObject*, PyObject* args) {
  const char* path;
  if (!PyArg_ParseTuple(args, "s", &path)) return nullptr;
  std::string contents;
  bool read;
  // The interpreter lock is released because a large file can take long to read, so nothing in
  // between may touch Python objects. path stays valid, as args holds its string.
  Py_BEGIN_ALLOW_THREADS read = PlatformReadSmallFile(path, contents, kLargestFile);
  Py_END_ALLOW_THREADS if (!read) return RaiseWin32Error(nullptr,
                                                         PlatformWindowsErrorFromErrno(errno));
  PlatformVersionInfo info;
  switch (PlatformReadPeVersionInfo(contents, info)) {
    case PlatformPeVersionResult::NotPe:
      return RaiseWin32Error(nullptr, kErrorBadExeFormat);
    case PlatformPeVersionResult::NoVersion:
      return RaiseWin32Error(nullptr, kErrorResourceTypeNotFound);
    case PlatformPeVersionResult::Found:
      break;
  }
  PyCpp::Ref dict = PyCpp::Ref::Steal(PyDict_New());
  if (!dict) return nullptr;
  if (info.hasFixed) {
    PyCpp::Ref fixed = PyCpp::Ref::Steal(FixedDict(info.fixed));
    if (!fixed || PyDict_SetItemString(dict.get(), "\\", fixed.get()) < 0) return nullptr;
  }
  for (const auto& [language, codePage] : info.translations) {
    char key[16];
    // Language 0x0409 with code page 0x04b0 gives "040904b0"; the zero padding keeps both halves
    // four digits wide.
    std::snprintf(key, sizeof key, "%04x%04x", language, codePage);
    for (const char* name : kStringNames) {
      const std::string* text = PlatformVersionString(info, key, name);
      // A missing or empty text leaves its key out, so callers must expect absent names.
      if (!text || text->empty()) continue;
      const std::string query = std::string("\\StringFileInfo\\") + key + "\\" + name;
      PyCpp::Ref value = PyCpp::Ref::Steal(PyCpp::FromUtf8(*text));
      if (!value || PyDict_SetItemString(dict.get(), query.c_str(), value.get()) < 0)
        return nullptr;
    }
  }
  return dict.release();
}
