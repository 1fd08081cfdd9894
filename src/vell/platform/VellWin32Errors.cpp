// The Windows and CryptoAPI error codes that have exception classes of their own in vell.win32,
// the classes made from them, and raising the class of a code.
#include "platform/VellWin32.h"

#include <cerrno>
#include <cstring>
#include <map>

#include "PlatformLastError.h"
#include "PyCpp.h"

namespace {

struct ErrorClassRow {
  const char* name;
  uint32_t code;
  int error;  // the POSIX counterpart: its OSError subclass is the class's base
};

// Each code has the value Windows gives its name.
constexpr ErrorClassRow kErrorClasses[] = {
    {"ERROR_INVALID_FUNCTION", 1, EINVAL},
    {"ERROR_FILE_NOT_FOUND", 2, ENOENT},
    {"ERROR_PATH_NOT_FOUND", 3, ENOENT},
    {"ERROR_ACCESS_DENIED", 5, EACCES},
    {"ERROR_INVALID_HANDLE", 6, EBADF},
    {"ERROR_ARENA_TRASHED", 7, ENOMEM},
    {"ERROR_NOT_ENOUGH_MEMORY", 8, ENOMEM},
    {"ERROR_INVALID_BLOCK", 9, ENOMEM},
    {"ERROR_BAD_ENVIRONMENT", 10, E2BIG},
    {"ERROR_BAD_FORMAT", 11, ENOEXEC},
    {"ERROR_INVALID_ACCESS", 12, EINVAL},
    {"ERROR_INVALID_DATA", 13, EINVAL},
    {"ERROR_OUTOFMEMORY", 14, ENOMEM},
    {"ERROR_INVALID_DRIVE", 15, ENOENT},
    {"ERROR_CURRENT_DIRECTORY", 16, EACCES},
    {"ERROR_WRITE_PROTECT", 19, EROFS},
    {"ERROR_NOT_SUPPORTED", 50, EOPNOTSUPP},
    {"ERROR_INVALID_PARAMETER", 87, EINVAL},
    {"ERROR_OPEN_FAILED", 110, EIO},
    {"ERROR_DISK_FULL", 112, ENOSPC},
    {"ERROR_CALL_NOT_IMPLEMENTED", 120, ENOSYS},
    {"ERROR_INVALID_NAME", 123, EINVAL},
    {"ERROR_MOD_NOT_FOUND", 126, ENOENT},
    {"ERROR_PROC_NOT_FOUND", 127, ENOENT},
    {"ERROR_BAD_ARGUMENTS", 160, EINVAL},
    {"ERROR_BUSY", 170, EBUSY},
    {"ERROR_MORE_DATA", 234, EMSGSIZE},
    {"NTE_BAD_ALGID", 0x80090008, EINVAL},
    {"NTE_BAD_DATA", 0x80090005, EINVAL},
    {"NTE_BAD_FLAGS", 0x80090009, EINVAL},
    {"NTE_BAD_HASH", 0x80090002, EINVAL},
    {"NTE_BAD_HASH_STATE", 0x8009000C, EINVAL},
    {"NTE_BAD_KEY", 0x80090003, EINVAL},
    {"NTE_BAD_KEY_STATE", 0x8009000B, EINVAL},
    {"NTE_BAD_KEYSET", 0x80090016, EINVAL},
    {"NTE_BAD_KEYSET_PARAM", 0x8009001F, EINVAL},
    {"NTE_BAD_LEN", 0x80090004, EINVAL},
    {"NTE_BAD_UID", 0x80090001, EINVAL},
    {"NTE_BAD_VER", 0x80090007, EINVAL},
    {"NTE_BAD_TYPE", 0x8009000A, EINVAL},
    {"NTE_BAD_PROV_TYPE", 0x80090014, EINVAL},
    {"NTE_BAD_SIGNATURE", 0x80090006, EINVAL},
    {"NTE_BAD_PUBLIC_KEY", 0x80090015, EINVAL},
    {"NTE_DOUBLE_ENCRYPT", 0x80090012, EINVAL},
    {"NTE_FAIL", 0x80090020, EINVAL},
    {"NTE_NO_MEMORY", 0x8009000E, ENOMEM},
    {"NTE_NO_KEY", 0x8009000D, EINVAL},
    {"NTE_EXISTS", 0x8009000F, EEXIST},
    {"NTE_KEYSET_ENTRY_BAD", 0x8009001A, EINVAL},
    {"NTE_KEYSET_NOT_DEF", 0x80090019, EINVAL},
    {"NTE_PROV_DLL_NOT_FOUND", 0x8009001E, ENOENT},
    {"NTE_PROV_TYPE_ENTRY_BAD", 0x80090018, EINVAL},
    {"NTE_PROV_TYPE_NO_MATCH", 0x8009001B, EINVAL},
    {"NTE_PROV_TYPE_NOT_DEF", 0x80090017, EINVAL},
    {"NTE_PROVIDER_DLL_FAIL", 0x8009001D, EINVAL},
    {"NTE_SIGNATURE_FILE_BAD", 0x8009001C, EINVAL},
    {"NTE_SILENT_CONTEXT", 0x80090022, EINVAL},
};

struct MappedClass {
  PyObject* type;  // owned by the module (one extra reference held here)
  int error;
};

// Filled by the module's creation; a code keeps its first class.
std::map<uint32_t, MappedClass>& ErrorMap() {
  static auto* map = new std::map<uint32_t, MappedClass>;
  return *map;
}

// The errno of a code without a class of its own.
int ErrnoOfUnmappedCode(uint32_t code) {
  for (const ErrorClassRow& row : kErrorClasses)
    if (row.code == code) return row.error;
  return PlatformErrnoFromWindowsError(code);
}

// The OSError subclass Python picks for the errno.
PyObject* SubclassForErrno(int error) {
  PyCpp::Ref probe = PyCpp::Ref::Steal(PyObject_CallFunction(PyExc_OSError, "is", error, ""));
  if (!probe) return nullptr;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(probe.get()));
  Py_INCREF(type);
  return type;
}

}  // namespace

size_t VellWin32ErrorClassCount() {
  return std::size(kErrorClasses);
}

bool VellWin32AddErrorClasses(PyObject* module) {
  for (const ErrorClassRow& row : kErrorClasses) {
    PyCpp::Ref base = PyCpp::Ref::Steal(SubclassForErrno(row.error));
    if (!base) return false;
    const std::string qualified = std::string("vell.win32.") + row.name;
    PyCpp::Ref type = PyCpp::Ref::Steal(PyErr_NewException(qualified.c_str(), base.get(), nullptr));
    if (!type || PyModule_AddObjectRef(module, row.name, type.get()) < 0) return false;
    if (ErrorMap().emplace(row.code, MappedClass{type.get(), row.error}).second) type.release();
  }
  return true;
}

namespace {

// type(errno, text, file name) with the Windows code as `winerror`, signed as Windows shows it
// (CryptoAPI codes are negative).
PyObject* Raise(PyObject* type, int error, const char* text, const char* fileName, uint32_t code) {
  PyCpp::Ref name = fileName ? PyCpp::Ref::Steal(PyUnicode_DecodeFSDefault(fileName))
                             : PyCpp::Ref::Borrow(Py_None);
  if (!name) return nullptr;
  PyCpp::Ref exception =
      PyCpp::Ref::Steal(PyObject_CallFunction(type, "isO", error, text, name.get()));
  if (!exception) return nullptr;
  PyCpp::Ref winerror = PyCpp::Ref::Steal(PyLong_FromLong(static_cast<int32_t>(code)));
  if (!winerror || PyObject_SetAttrString(exception.get(), "winerror", winerror.get()) < 0)
    return nullptr;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  return nullptr;
}

}  // namespace

PyObject* RaiseWin32Error(const char* fileName, uint32_t code) {
  if (code == 0) code = PlatformGetLastError();
  const auto found = ErrorMap().find(code);
  if (found != ErrorMap().end())
    return Raise(found->second.type, found->second.error, std::strerror(found->second.error),
                 fileName, code);
  const int error = ErrnoOfUnmappedCode(code);
  return Raise(PyExc_OSError, error, std::strerror(error), fileName, code);
}

PyObject* RaiseWin32ErrorFromErrno(const char* fileName, int error) {
  const uint32_t code = PlatformWindowsErrorFromErrno(error);
  const auto found = ErrorMap().find(code);
  if (found != ErrorMap().end() && found->second.error == error)
    return Raise(found->second.type, error, std::strerror(error), fileName, code);
  // No class says exactly this: the subclass Python picks for the errno keeps the detail.
  return Raise(PyExc_OSError, error, std::strerror(error), fileName, code);
}

PyObject* VellRaiseWindowsError(uint32_t code, const char* text) {
  const int error = ErrnoOfUnmappedCode(code);
  return Raise(PyExc_OSError, error, text ? text : std::strerror(error), nullptr, code);
}
