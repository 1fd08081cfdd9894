// The stream type: its buffer, its counters and its Python surface.
#define PY_SSIZE_T_CLEAN  // "#" lengths are Py_ssize_t, before Python.h is first seen
#include "net/marshal/MarshalStream.h"

#include <limits>

#include "PyCpp.h"
#include "ZORMemory.h"
#include "ZorLog.h"
#include "net/marshal/MarshalErrors.h"

using namespace MarshalText;

namespace {

ZorLogChannel_t s_channel("vell", "Marshal");
constexpr const char* kBuffTag = "WriteStream/mBuff";
// Lengths and capacities are held as int32_t, so a stream stops at 2147483647 bytes.
constexpr int32_t kMaxLength = std::numeric_limits<int32_t>::max();

// Live streams and the bytes they hold (object sizes and capacities); under the GIL.
int32_t s_streams = 0;
int64_t s_bytes = 0;

// On false a Python exception is already set, so the caller only has to return its own error
// value, null or -1.
bool Ready(WriteStream* s, const char* text) {
  if (s->finalized) return true;
  PyErr_SetString(PyExc_RuntimeError, text);
  return false;
}

// Also runs for a stream whose buffer allocation failed. There mBuff is null and capacity is 0, so
// only the object size comes off s_bytes, matching what WriteStreamNew had added.
void Dealloc(PyObject* self) {
  auto* s = reinterpret_cast<WriteStream*>(self);
  if (s->mBuff) ZORFreeWithTracking(s->mBuff);
  --s_streams;
  s_bytes -= static_cast<int64_t>(sizeof(WriteStream)) + s->capacity;
  Py_TYPE(self)->tp_free(self);
}

// The type argument can go unused because the type lacks Py_TPFLAGS_BASETYPE and so has no Python
// subclasses. The bytes are copied before the view is released, so the new stream doesn't depend
// on the caller's object.
PyObject* NewFromArgs(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  Py_buffer view;
  static const char* names[] = {"data", nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*:MarshalStream", const_cast<char**>(names),
                                   &view))
    return nullptr;
  PyObject* made = WriteStreamFromBytes(view.buf, view.len);
  PyBuffer_Release(&view);
  return made;
}

// Makes a copy and does not check finalized; callers go through Ready first.
PyObject* Bytes(WriteStream* s) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s->mBuff), s->mPos);
}

PyObject* Repr(PyObject* self) {
  auto* s = reinterpret_cast<WriteStream*>(self);
  if (!Ready(s, kNotFinalized)) return nullptr;
  PyCpp::Ref bytes = PyCpp::Ref::Steal(Bytes(s));
  return bytes ? PyUnicode_FromFormat("<MarshalStream %R>", bytes.get()) : nullptr;
}

PyObject* PyStr(PyObject* self, PyObject*) {
  auto* s = reinterpret_cast<WriteStream*>(self);
  return Ready(s, kNotFinalized) ? Bytes(s) : nullptr;
}

PyObject* PyLen(PyObject* self, PyObject*) {
  auto* s = reinterpret_cast<WriteStream*>(self);
  return Ready(s, kNotFinalized) ? PyLong_FromLong(s->mPos) : nullptr;
}

// Fills both the sequence and the mapping length slot. CPython reads -1 with an exception set as
// failure, so len() on an unfinished stream raises.
Py_ssize_t Length(PyObject* self) {
  auto* s = reinterpret_cast<WriteStream*>(self);
  return Ready(s, kBufferNotReady) ? s->mPos : -1;
}

PyObject* IndexError(Py_ssize_t i) {
  PyErr_Format(PyExc_IndexError, kIndexRange, static_cast<int>(i));
  return nullptr;
}

// s[i] is one byte as bytes; s[i:j] clamps j into i..length but needs 0 <= i < length.
PyObject* Subscript(PyObject* self, PyObject* key) {
  auto* s = reinterpret_cast<WriteStream*>(self);
  if (!Ready(s, kBufferNotReady)) return nullptr;
  const char* data = reinterpret_cast<const char*>(s->mBuff);
  if (PySlice_Check(key)) {
    auto* slice = reinterpret_cast<PySliceObject*>(key);
    Py_ssize_t start = 0, stop = s->mPos;
    if (slice->step != Py_None) {
      Py_ssize_t step = PyNumber_AsSsize_t(slice->step, PyExc_OverflowError);
      // -1 is also a legal value, so only a pending exception tells a failed conversion apart.
      if (step == -1 && PyErr_Occurred()) return nullptr;
      if (step != 1) {
        PyErr_SetString(PyExc_TypeError, "MarshalStream slices take no step");
        return nullptr;
      }
    }
    if (slice->start != Py_None) {
      start = PyNumber_AsSsize_t(slice->start, PyExc_OverflowError);
      if (start == -1 && PyErr_Occurred()) return nullptr;
    }
    if (slice->stop != Py_None) {
      stop = PyNumber_AsSsize_t(slice->stop, PyExc_OverflowError);
      if (stop == -1 && PyErr_Occurred()) return nullptr;
    }
    // Negative indexes are not counted from the end, and an empty stream rejects even s[:], since
    // start 0 is not below length 0.
    if (start < 0 || start >= s->mPos) return IndexError(start);
    // With length 5, s[1:99] stops at 5 and gives 4 bytes, while s[3:1] and s[3:-1] both raise
    // stop to 3 and give empty bytes.
    stop = std::min<Py_ssize_t>(std::max(stop, start), s->mPos);
    return PyBytes_FromStringAndSize(data + start, stop - start);
  }
  const Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
  if (i == -1 && PyErr_Occurred()) return nullptr;
  if (i < 0 || i >= s->mPos) return IndexError(i);
  return PyBytes_FromStringAndSize(data + i, 1);
}

int GetBuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* s = reinterpret_cast<WriteStream*>(self);
  if (!Ready(s, kBufferNotReady)) {
    // The buffer protocol wants obj null when an export fails.
    view->obj = nullptr;
    return -1;
  }
  // The view holds a reference to the stream, which keeps mBuff alive, and the 1 marks it
  // read-only, so a request for a writable buffer fails. PyWrite refuses finalized streams, so it
  // cannot move the memory under a view.
  return PyBuffer_FillInfo(view, self, s->mBuff, s->mPos, 1, flags);
}

PyObject* PyWrite(PyObject* self, PyObject* arg) {
  auto* s = reinterpret_cast<WriteStream*>(self);
  if (s->finalized) {
    PyErr_SetString(PyExc_OSError, kReadOnly);
    return nullptr;
  }
  Py_buffer view;
  // Passing an unfinished stream to its own write fails here, because GetBuffer exports finalized
  // streams only.
  if (PyObject_GetBuffer(arg, &view, PyBUF_SIMPLE) != 0) return nullptr;
  const bool ok = WriteStreamAppend(s, view.buf, view.len);
  PyBuffer_Release(&view);
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

PyObject* PyReduceEx(PyObject* self, PyObject*) {
  auto* s = reinterpret_cast<WriteStream*>(self);
  if (!Ready(s, kNotFinalized)) return nullptr;
  PyCpp::Ref bytes = PyCpp::Ref::Steal(Bytes(s));
  if (!bytes) return nullptr;
  // Unpickling calls the type with the bytes, which goes back through NewFromArgs and yields a
  // finalized stream. Pickle finds the type by its module and name, so changing tp_name breaks
  // stored pickles.
  return Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(&MarshalStreamType), bytes.get());
}

PyMethodDef s_methods[] = {
    {"write", PyWrite, METH_O, "python write"},
    {"Str", PyStr, METH_NOARGS, "convert to string"},
    {"Len", PyLen, METH_NOARGS, "get length"},
    {"__reduce_ex__", PyReduceEx, METH_O, "Pickling support"},
    {nullptr, nullptr, 0, nullptr},
};

PySequenceMethods MakeSequence() {
  PySequenceMethods methods{};
  methods.sq_length = Length;
  return methods;
}
PySequenceMethods s_sequence = MakeSequence();
PyMappingMethods s_mapping = {Length, Subscript, nullptr};
PyBufferProcs s_buffer = {GetBuffer, nullptr};

PyTypeObject MakeType() {
  PyTypeObject t = PyCpp::StaticType();
  t.tp_name = "vell.MarshalStream";
  t.tp_basicsize = sizeof(WriteStream);
  t.tp_dealloc = Dealloc;
  t.tp_repr = Repr;
  t.tp_str = Repr;
  t.tp_as_sequence = &s_sequence;
  t.tp_as_mapping = &s_mapping;
  t.tp_as_buffer = &s_buffer;
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_doc = "A finished marshal stream: its bytes, read-only.";
  t.tp_methods = s_methods;
  t.tp_new = NewFromArgs;
  return t;
}

}  // namespace

PyTypeObject MarshalStreamType = MakeType();

// Must succeed before the first stream is created; on false a Python exception is set.
bool WriteStreamTypeReady() {
  return PyType_Ready(&MarshalStreamType) == 0;
}

// Returns a new reference to an empty, writable stream, or null with MemoryError set. Capacity 0
// still allocates one byte, so a null mBuff always means failure, but the recorded capacity stays
// 0.
WriteStream* WriteStreamNew(int32_t capacity) {
  auto* s = PyObject_New(WriteStream, &MarshalStreamType);
  if (!s) return nullptr;
  s->mPos = 0;
  s->finalized = false;
  s->capacity = capacity;
  s->mBuff = static_cast<uint8_t*>(ZORMallocWithTracking(static_cast<size_t>(std::max(capacity, 1)),
                                                         kBuffTag, __FILE__, __LINE__));
  ++s_streams;
  s_bytes += static_cast<int64_t>(sizeof(WriteStream));
  if (!s->mBuff) {
    // Dealloc subtracts capacity, which has not been added to s_bytes yet; leaving 100 here would
    // put the total 100 too low.
    s->capacity = 0;
    Py_DECREF(s);
    PyErr_NoMemory();
    return nullptr;
  }
  s_bytes += capacity;
  return s;
}

PyObject* WriteStreamFromBytes(const void* data, Py_ssize_t length) {
  if (length > kMaxLength) {
    PyErr_Format(PyExc_MemoryError, kTooLong, kMaxLength);
    return nullptr;
  }
  WriteStream* s = WriteStreamNew(static_cast<int32_t>(length));
  if (!s) return nullptr;
  if (length) std::memcpy(s->mBuff, data, static_cast<size_t>(length));
  s->mPos = static_cast<int32_t>(length);
  s->finalized = true;
  return reinterpret_cast<PyObject*>(s);
}

// Makes room for n bytes past mPos without moving mPos. With capacity 100, mPos 90 and n 200, need
// is 290 and doubling goes 200, 400.
bool WriteStreamGrow(WriteStream* s, Py_ssize_t n) {
  // Summed in 64 bits, so the limit check sees the true size instead of a wrapped int32_t.
  const int64_t need = static_cast<int64_t>(s->mPos) + n;
  if (need > kMaxLength) {
    PyErr_Format(PyExc_MemoryError, kTooLong, kMaxLength);
    return false;
  }
  // Starts at 1 at least, since doubling 0 would never end.
  int64_t capacity = std::max<int64_t>(s->capacity, 1);
  while (capacity < need) capacity *= 2;
  // Doubling 1073741824 gives one more than the limit. The cut still covers need, which was
  // checked above.
  capacity = std::min<int64_t>(capacity, kMaxLength);
  void* grown =
      ZORReallocWithTracking(s->mBuff, static_cast<size_t>(capacity), kBuffTag, __FILE__, __LINE__);
  // A failed realloc leaves the old block valid, so a second try asks for exactly the bytes
  // needed.
  if (!grown) {
    capacity = need;
    grown = ZORReallocWithTracking(s->mBuff, static_cast<size_t>(capacity), kBuffTag, __FILE__,
                                   __LINE__);
  }
  // mBuff, capacity and s_bytes are still untouched here, so the stream keeps its contents after
  // the error.
  if (!grown) {
    ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_ERR, 0, kGrowFailed, s->capacity, s->mPos,
                        static_cast<int>(n), static_cast<int>(need));
    PyErr_NoMemory();
    return false;
  }
  // Needs the old capacity, so it comes before the field is updated.
  s_bytes += capacity - s->capacity;
  s->mBuff = static_cast<uint8_t*>(grown);
  s->capacity = static_cast<int32_t>(capacity);
  return true;
}

int32_t WriteStreamCount() {
  return s_streams;
}

int64_t WriteStreamBytes() {
  return s_bytes;
}
