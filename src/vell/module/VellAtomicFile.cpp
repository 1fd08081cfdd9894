// AtomicFileRead and AtomicFileWrite: whole files read and written without the interpreter
// lock; a write goes to a temporary that replaces the file only once it is complete.
#include <Python.h>

#include <cerrno>
#include <climits>
#include <string>

#include "PlatformAtomicFile.h"
#include "PlatformFile.h"
#include "ZorThread.h"
#include "ZorFile.h"
#include "platform/VellPlatformServices.h"
#include "python/VellModuleRegistry.h"

namespace {

// Gives scripts two functions that move a whole file between disk and a Python object. Both turn
// the filename into UTF-8 first, do their file work with the interpreter lock released, and build
// results or exceptions only after taking it back. A read fills a bytes object of the reported
// size directly, or collects into a string when the size is 0. Error codes are carried out of the
// unlocked sections in local variables.
constexpr int kSharingAttempts = 10;
constexpr uint32_t kSharingRetryMs = 10;
constexpr size_t kLargestUnsizedRead = INT32_MAX;

// The file name argument: str, or bytes as UTF-8.
bool FileNameArgument(PyObject* value, std::string& out) {
  // The UTF-8 buffer belongs to the str object, so it is copied: the name is still needed while
  // the interpreter lock is released.
  if (PyUnicode_Check(value)) {
    Py_ssize_t size;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) return false;
    out.assign(text, static_cast<size_t>(size));
  } else if (PyBytes_Check(value)) {
    out.assign(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
  } else {
    PyErr_Format(PyExc_TypeError, "filename must be str, not %s", Py_TYPE(value)->tp_name);
    return false;
  }
  // The path is later passed as a C string, which would end at the null and open a different file:
  // "a\0b" would open "a".
  if (out.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null character in filename");
    return false;
  }
  return true;
}

// Opens for reading, retrying a sharing violation for about 100 ms in all.
int32_t OpenForReading(const std::wstring& path) {
  for (int attempt = 1;; ++attempt) {
    const int32_t fd = ZorOpenFile(path.c_str(), ZOR_OPEN_READ_ONLY, ZOR_SHARE_DENY_WRITE);
    // Only EBUSY is retried; other errors return at once with errno intact for the caller. Ten
    // attempts mean nine sleeps of 10 ms.
    if (fd >= 0 || errno != EBUSY || attempt == kSharingAttempts) return fd;
    ZorThreadSleep(kSharingRetryMs);
  }
}

// A file that reports a size of 0 (a pipe, a /proc file, or empty) is read to its end, up to
// the largest size a file read here may have.
PyObject* ReadToEnd(int32_t fd, const std::string& name) {
  // Closes fd whatever the outcome. The data gathers in a std::string because no Python object may
  // be created without the interpreter lock; an empty file ends as an empty bytes object.
  std::string contents;
  bool read;
  int error;
  Py_BEGIN_ALLOW_THREADS read = PlatformReadToEnd(fd, contents, kLargestUnsizedRead);
  error = errno;
  ZorCloseFile(fd);
  Py_END_ALLOW_THREADS if (!read) return RaiseWin32ErrorFromErrno(name.c_str(), error);
  return PyBytes_FromStringAndSize(contents.data(), static_cast<Py_ssize_t>(contents.size()));
}

PyObject* AtomicFileRead(PyObject*, PyObject* args) {
  PyObject* nameObject;
  std::string name;
  if (!PyArg_ParseTuple(args, "O:AtomicFileRead", &nameObject) ||
      !FileNameArgument(nameObject, name))
    return nullptr;
  const std::wstring path = PlatformNativeToWide(name);
  int32_t fd;
  int64_t size = -1;
  Py_BEGIN_ALLOW_THREADS fd = OpenForReading(path);
  if (fd >= 0) size = PlatformFileSize(fd);
  Py_END_ALLOW_THREADS if (fd >= 0 && size == 0) return ReadToEnd(fd, name);
  if (fd < 0 || size < 0) {
    // Copied before the close below, which may overwrite errno. A failed open also arrives here,
    // as size is then still -1.
    const int error = errno;
    if (fd >= 0) ZorCloseFile(fd);
    return RaiseWin32ErrorFromErrno(name.c_str(), error);
  }
  // Allocated uninitialised and filled in place, which saves a copy. Writing to it without the
  // interpreter lock is allowed because no other code holds a reference yet.
  PyObject* contents = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!contents) {
    ZorCloseFile(fd);
    return nullptr;
  }
  int64_t got = 0;
  int error = 0;
  Py_BEGIN_ALLOW_THREADS got =
      PlatformReadFully(fd, PyBytes_AS_STRING(contents), static_cast<size_t>(size));
  error = errno;
  ZorCloseFile(fd);
  Py_END_ALLOW_THREADS if (got < 0) {
    Py_DECREF(contents);
    return RaiseWin32ErrorFromErrno(name.c_str(), error);
  }
  // The tail of the object would be uninitialised memory, so a short read discards it all.
  if (got < size) {
    Py_DECREF(contents);
    PyErr_SetString(PyExc_RuntimeError, "Read short file");
    return nullptr;
  }
  return contents;
}

PyObject* AtomicFileWrite(PyObject*, PyObject* args) {
  PyObject* nameObject;
  PyObject* contents;
  std::string name;
  if (!PyArg_ParseTuple(args, "OO:AtomicFileWrite", &nameObject, &contents) ||
      !FileNameArgument(nameObject, name))
    return nullptr;
  Py_buffer buffer;
  // The held buffer keeps the memory in place while the lock is released; a bytearray, for
  // example, cannot be resized meanwhile. A str has no buffer and ends in the TypeError.
  if (PyObject_GetBuffer(contents, &buffer, PyBUF_SIMPLE) != 0) {
    PyErr_SetString(PyExc_TypeError, "expected a buffer object");
    return nullptr;
  }
  PlatformAtomicWriteResult result;
  Py_BEGIN_ALLOW_THREADS result =
      PlatformWriteFileAtomically(name, buffer.buf, static_cast<size_t>(buffer.len));
  // Released once the interpreter lock is back and before the result is examined, so the error
  // paths have nothing to clean up.
  Py_END_ALLOW_THREADS PyBuffer_Release(&buffer);
  if (result.error != 0) return RaiseWin32ErrorFromErrno(name.c_str(), result.error);
  if (result.shortWrite) {
    PyErr_SetString(PyExc_OSError, "Wrote short file");
    return nullptr;
  }
  Py_RETURN_NONE;
}

VellRegisterModuleFunction s_read(
    "AtomicFileRead", AtomicFileRead,
    "Reads an entire file atomically. Returns the contents of the file as a string.\n:raises: "
    "OSError, IOError\n:param filename: path to file\n:type filename: basestring\n:rtype: str");
VellRegisterModuleFunction s_write(
    "AtomicFileWrite", AtomicFileWrite,
    "Writes an entire file atomically. Raises OSError, IOError.\n:param filename: path to "
    "file\n:type filename: basestring\n:param contents: buffer containing file contents to "
    "write\n:type contents: buffer\n:rtype: None");

}  // namespace
