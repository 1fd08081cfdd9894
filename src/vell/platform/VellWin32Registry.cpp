// vell.win32.RegistryGetValue over the registry file (PlatformRegistryFile.h).
#include <cstring>

#include "PlatformProcFile.h"
#include "PlatformRegistryFile.h"
#include "PyCpp.h"
#include "ZorLog.h"
#include "platform/VellWin32.h"
#include "platform/VellWin32Functions.h"

namespace {

// Looks up one registry value in a text file and returns it as a Python object. PyRegistryGetValue
// splits the path at its first backslash, completes the root through MatchRoot, then reads and
// parses the file anew on each call. Convert picks the Python type from the value's type number.
// An absent key and an absent value end in the same Windows error, 2.
constexpr uint32_t kErrorFileNotFound = 2;

// Matched in this order; a root part matches a row it equals or begins.
constexpr const char* kRoots[] = {
    "HKEY_CLASSES_ROOT", "HKEY_CURRENT_CONFIG",   "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
    "HKEY_USERS",        "HKEY_PERFORMANCE_DATA", "HKEY_DYN_DATA",
};

// The comparison is case-sensitive and takes the first row that fits: "HKEY_CURRENT_U" gives
// HKEY_CURRENT_USER, while "HKEY_CURRENT" gives HKEY_CURRENT_CONFIG because that row stands
// earlier. A part longer than a root never matches it.
const char* MatchRoot(std::string_view part) {
  for (const char* root : kRoots)
    if (std::string_view(root).substr(0, part.size()) == part) return root;
  return nullptr;
}

// Bytes 34 12 give 0x1234; data shorter than asked leaves the high bytes zero. Each char passes
// through uint8_t first, or a negative one would set all the bits above it. bytes must not exceed
// 8, the width of the result.
uint64_t LittleEndian(const std::string& data, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes && i < data.size(); ++i)
    value |= static_cast<uint64_t>(static_cast<uint8_t>(data[i])) << (8 * i);
  return value;
}

// The texts of a multi-string up to the first empty one, or the data's end.
PyObject* MultiString(const std::string& data) {
  PyCpp::Ref list = PyCpp::Ref::Steal(PyList_New(0));
  if (!list) return nullptr;
  for (size_t at = 0; at < data.size();) {
    // Without a closing NUL, find gives npos and the minimum turns it into the data's end, so an
    // unterminated last text is kept.
    const size_t end = std::min(data.find('\0', at), data.size());
    if (end == at) break;
    PyCpp::Ref text =
        PyCpp::Ref::Steal(PyCpp::FromUtf8(std::string_view(data).substr(at, end - at)));
    if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
    at = end + 1;
  }
  return list.release();
}

PyObject* Convert(const PlatformRegistryValue& value) {
  const std::string& data = value.data;
  switch (value.type) {
    case 0:
      Py_RETURN_NONE;
    case 1:
    case 2:
      // Text ends at its first NUL, so a stored terminator does not reach Python.
      return PyCpp::FromUtf8(
          std::string_view(data.data(), std::min(data.size(), std::strlen(data.c_str()))));
    case 4:
      return PyLong_FromUnsignedLong(static_cast<uint32_t>(LittleEndian(data, 4)));
    // Read low byte first, then swapped: bytes 12 34 56 78 become 0x78563412 and then 0x12345678.
    case 5:
      return PyLong_FromUnsignedLong(
          __builtin_bswap32(static_cast<uint32_t>(LittleEndian(data, 4))));
    case 7:
      return MultiString(data);
    case 11:
      return PyLong_FromUnsignedLongLong(LittleEndian(data, 8));
    default:
      // Other types keep their raw bytes, NULs included.
      return PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
  }
}

}  // namespace

PyObject* PyRegistryGetValue(PyObject*, PyObject* args) {
  const char* keyPath;
  const char* valueName;
  int32_t view64 = 0;  // one view of the file serves both
  if (!PyArg_ParseTuple(args, "ss|i", &keyPath, &valueName, &view64)) return nullptr;
  const std::string_view path(keyPath);
  const size_t slash = path.find('\\');
  const char* root = MatchRoot(path.substr(0, slash));
  if (!root) {
    PyErr_SetString(PyExc_TypeError, "invalid root");
    return nullptr;
  }
  std::string full = root;
  // A path that ends at the root, with or without a trailing backslash, names the root key itself.
  if (slash != std::string_view::npos && slash + 1 < path.size())
    full.append(1, '\\').append(path.substr(slash + 1));

  const std::string file = PlatformRegistryFilePath();
  std::string text;
  PlatformRegistryFile registry;
  // A failed read is not an error of its own: the lookup goes on in the registry as constructed.
  if (PlatformReadSmallFile(file.c_str(), text, 16 << 20))
    registry = PlatformParseRegistryFile(text);
  for (size_t line : registry.badLines)
    ZOR::LogFunc(ZOR::LOGTYPE_WARN, 0, "RegistryGetValue: skipped line %zu of %s", line,
                 file.c_str());
  const PlatformRegistryKey* key = PlatformRegistryFindKey(registry, full);
  // The value belongs to the local registry, so it has to be converted before this function
  // returns.
  const PlatformRegistryValue* value = key ? PlatformRegistryFindValue(*key, valueName) : nullptr;
  if (!value) return VellRaiseWindowsError(kErrorFileNotFound, nullptr);
  return Convert(*value);
}
