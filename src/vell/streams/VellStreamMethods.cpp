// Read, Write and Seek (and their lower-case twins) for every object that offers IVellStream:
// the methods belong to the interface, so any stream class's wrapper finds them.
#include <Python.h>

#include <algorithm>

#include "IVellStream.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"
#include "streams/VellStreamErrors.h"

namespace {

// The stream behind a wrapper (no reference added: the wrapper holds the object for the call).
IVellStream* StreamOf(PyObject* self) {
  IRoot* root = VellIsWrapper(self) ? reinterpret_cast<VellPythonObject*>(self)->mObj : nullptr;
  if (!root) {
    VellRaiseDeadWrapper();
    return nullptr;
  }
  void* stream = nullptr;
  if (!root->QueryInterface(IVellStream::IID(), &stream, VELLQI_SILENT)) {
    PyErr_SetString(PyExc_TypeError, "the object is not a stream");
    return nullptr;
  }
  root->Unlock();
  return static_cast<IVellStream*>(stream);
}

bool OptionalInt(PyObject* const* args, Py_ssize_t count, Py_ssize_t index, int32_t& value) {
  return count <= index || VellExtractArgumentImpl(args[index], value, static_cast<int32_t>(index));
}

PyObject* Read(PyObject* self, PyObject* const* args, Py_ssize_t count) {
  IVellStream* stream = StreamOf(self);
  int32_t size = -1;
  if (!stream || !VellCheckArgumentCountOf(count, 1, 1) || !OptionalInt(args, count, 0, size))
    return nullptr;
  // Never more than is left, so a large count allocates only what the stream holds.
  const int64_t left = int64_t{stream->GetSize()} - stream->GetPosition();
  if (size < 0 || (left >= 0 && size > left))
    size = static_cast<int32_t>(std::max<int64_t>(left, 0));
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, size);
  if (!bytes || size == 0) return bytes;
  const int32_t got = stream->Read(PyBytes_AS_STRING(bytes), size);
  if (got < 0) {
    Py_DECREF(bytes);
    return PyThunkLeave(nullptr);
  }
  if (got < size && _PyBytes_Resize(&bytes, got) < 0) return nullptr;
  return bytes;
}

PyObject* Write(PyObject* self, PyObject* const* args, Py_ssize_t count) {
  IVellStream* stream = StreamOf(self);
  int32_t limit = -1;
  if (!stream || !VellCheckArgumentCountOf(count, 2, 1) || !OptionalInt(args, count, 1, limit))
    return nullptr;
  PyObject* data = args[0];
  Py_buffer view;
  const char* bytes;
  Py_ssize_t length;
  bool viewHeld = false;
  if (PyUnicode_Check(data)) {
    bytes = PyUnicode_AsUTF8AndSize(data, &length);
    if (!bytes) return nullptr;
  } else if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) == 0) {
    viewHeld = true;
    bytes = static_cast<const char*>(view.buf);
    length = view.len;
  } else {
    PyErr_Clear();
    VellReportStreamError(kVellErrorPlain, *stream->GetRoot()->ClassType()->clsid,
                          "Need a buffer or string as argument");
    return PyThunkLeave(nullptr);
  }
  if (limit >= 0) length = std::min<Py_ssize_t>(length, limit);
  bool written = length <= INT32_MAX;
  if (written && length > 0)
    written = stream->Write(bytes, static_cast<int32_t>(length)) == static_cast<int32_t>(length);
  if (viewHeld) PyBuffer_Release(&view);
  if (!written) return PyThunkLeave(nullptr);
  Py_RETURN_NONE;
}

PyObject* Seek(PyObject* self, PyObject* const* args, Py_ssize_t count) {
  IVellStream* stream = StreamOf(self);
  int32_t offset = 0;
  int32_t origin = 0;
  if (!stream || !VellCheckArgumentCountOf(count, 2, 1) ||
      !VellExtractArgumentImpl(args[0], offset, 0) || !OptionalInt(args, count, 1, origin))
    return nullptr;
  if (stream->Seek(offset, origin) == -1) return PyThunkLeave(nullptr);
  Py_RETURN_NONE;
}

// The tuple form the method records carry; bound methods call the array form directly.
template <VellFastMethod Method>
PyObject* TupleForm(PyObject* self, PyObject* args) {
  const VellCall::ArgView view = VellCall::ViewOf(args);
  return Method(self, view.items, view.count < 0 ? 0 : view.count);
}

#define VELL_STREAM_METHOD(name, function) \
  { name, &TupleForm<function>, METH_VARARGS, name }

PyMethodDef s_streamMethods[] = {
    VELL_STREAM_METHOD("Read", &Read),   VELL_STREAM_METHOD("read", &Read),
    VELL_STREAM_METHOD("Write", &Write), VELL_STREAM_METHOD("write", &Write),
    VELL_STREAM_METHOD("Seek", &Seek),   VELL_STREAM_METHOD("seek", &Seek),
    {nullptr, nullptr, 0, nullptr},
};

const bool s_fastForms = [] {
  VellRegisterFastMethod(&TupleForm<&Read>, &Read);
  VellRegisterFastMethod(&TupleForm<&Write>, &Write);
  VellRegisterFastMethod(&TupleForm<&Seek>, &Seek);
  return true;
}();

VellRegisterInterfaceMethods s_registration(s_streamMethods, &IVellStream::IID());

}  // namespace
