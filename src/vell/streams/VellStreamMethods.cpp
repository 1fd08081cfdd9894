// Read, Write and Seek (and their lower-case twins) for every object that offers IVellStream:
// the methods belong to the interface, so any stream class's wrapper finds them.
#include <Python.h>

#include <algorithm>
#include <string>

#include "IVellStream.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"
#include "streams/VellStreamErrors.h"
#include "streams/VellStreamMethods.h"

namespace {

// A stream that reports no size or position of its own (a pipe reports 0 and no position, a
// /proc file 0) is read piece by piece until its end or the count.
PyObject* ReadUnsized(IZorStream* stream, int64_t size) {
  constexpr int32_t kPiece = 64 * 1024;
  const int64_t limit = size < 0 ? INT32_MAX : std::min<int64_t>(size, INT32_MAX);
  std::string data;
  while (static_cast<int64_t>(data.size()) < limit) {
    const size_t at = data.size();
    const int32_t piece = static_cast<int32_t>(std::min<int64_t>(kPiece, limit - int64_t(at)));
    data.resize(at + static_cast<size_t>(piece));
    const int32_t got = stream->Read(data.data() + at, piece);
    if (got < 0) return PyThunkLeave(nullptr);
    data.resize(at + static_cast<size_t>(got));
    if (got == 0) break;
  }
  return PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
}

}  // namespace

PyObject* VellReadFromStream(IZorStream* stream, int64_t size) {
  const int32_t total = stream->GetSize();
  const int32_t position = stream->GetPosition();
  if (total >= 0 && (position < 0 || total == 0)) [[unlikely]]
    return ReadUnsized(stream, size);
  if (size < 0) {
    size = int64_t{total} - position;  // a closed stream: -1 - -1, nothing left
    if (size < 0) return PyThunkLeave(nullptr);
  } else if (total >= 0 && position >= 0 && size > int64_t{total} - position) {
    // Never more than is left, so a large count allocates only what the stream holds.
    size = std::max(total - position, 0);
  }
  if (size > INT32_MAX) size = INT32_MAX;  // a stream of unknown size: one read at most
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!bytes || size == 0) return bytes;
  const int32_t got = stream->Read(PyBytes_AS_STRING(bytes), static_cast<int32_t>(size));
  if (got < 0) {
    Py_DECREF(bytes);
    return PyThunkLeave(nullptr);
  }
  if (got < size && _PyBytes_Resize(&bytes, got) < 0) return nullptr;
  return bytes;
}

namespace {

// The offset of the IVellStream part from the object's root, from the class records; -1 when
// the class does not offer it.
ptrdiff_t StreamOffsetOf(const Ve::ClassInfo* info) {
  ptrdiff_t part = -static_cast<ptrdiff_t>(info->interfaces[0].offset);
  const uint32_t wanted = IVellStream::IID().GetHash();
  for (; info; part += info->parentOffset, info = info->parent) {
    for (const Ve::InterfaceEntry* e = info->interfaces; e->iid; ++e) {
      if (e->iid->GetHash() == wanted) return part + e->offset;
    }
  }
  return -1;
}

// The stream behind a wrapper (no reference added: the wrapper holds the object for the call).
// Every object of one class has its part at the same offset, so the last class's offset is
// kept; the methods run with the interpreter lock held, one at a time.
IVellStream* StreamOf(PyObject* self) {
  static const Ve::ClassInfo* s_class = nullptr;
  static ptrdiff_t s_offset = -1;
  IRoot* root = VellSelf(self);
  if (!root) [[unlikely]]
    return nullptr;
  const Ve::ClassInfo* info = root->ClassType();
  if (info != s_class) [[unlikely]] {
    s_offset = StreamOffsetOf(info);
    s_class = info;
  }
  if (s_offset < 0) [[unlikely]] {
    PyErr_SetString(PyExc_TypeError, "the object is not a stream");
    return nullptr;
  }
  return reinterpret_cast<IVellStream*>(reinterpret_cast<char*>(root) + s_offset);
}

bool OptionalInt(PyObject* const* args, Py_ssize_t count, Py_ssize_t index, int32_t& value) {
  return count <= index || VellExtractArgumentImpl(args[index], value, static_cast<int32_t>(index));
}

PyObject* Read(PyObject* self, PyObject* const* args, Py_ssize_t count) {
  IVellStream* stream = StreamOf(self);
  int64_t size = -1;  // any size: what is left bounds it
  if (!stream || !VellCheckArgumentCountOf(count, 1, 1) ||
      (count > 0 && !VellExtractArgumentImpl(args[0], size, 0)))
    return nullptr;
  return VellReadFromStream(stream, size);
}

PyObject* Write(PyObject* self, PyObject* const* args, Py_ssize_t count) {
  IVellStream* stream = StreamOf(self);
  int64_t limit = -1;
  if (!stream || !VellCheckArgumentCountOf(count, 2, 1) ||
      (count > 1 && !VellExtractArgumentImpl(args[1], limit, 1)))
    return nullptr;
  PyObject* data = args[0];
  Py_buffer view;
  const char* bytes;
  Py_ssize_t length;
  bool viewHeld = false;
  if (PyBytes_CheckExact(data)) {
    bytes = PyBytes_AS_STRING(data);
    length = PyBytes_GET_SIZE(data);
  } else if (PyUnicode_Check(data)) {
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
  if (limit >= 0) length = std::min<int64_t>(length, limit);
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
