// `vell.MarshalStream`: the bytes of one marshal stream, open while the writer fills them and
// read-only once finished.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

struct WriteStream {
  PyObject_HEAD uint8_t* mBuff;
  int32_t mPos;
  int32_t capacity;
  bool finalized;
};

extern PyTypeObject MarshalStreamType;

inline bool IsMarshalStream(PyObject* o) {
  return Py_IS_TYPE(o, &MarshalStreamType);
}

// An open stream with room for `capacity` bytes, or null with MemoryError.
WriteStream* WriteStreamNew(int32_t capacity);
// A finished stream holding a copy of the bytes, or null with an error.
PyObject* WriteStreamFromBytes(const void* data, Py_ssize_t length);
// Makes room for n more bytes; false with MemoryError.
bool WriteStreamGrow(WriteStream* s, Py_ssize_t n);
inline bool WriteStreamReserve(WriteStream* s, Py_ssize_t n) {
  return s->mPos + n <= s->capacity || WriteStreamGrow(s, n);
}
inline bool WriteStreamAppend(WriteStream* s, const void* data, Py_ssize_t n) {
  if (!WriteStreamReserve(s, n)) return false;
  std::memcpy(s->mBuff + s->mPos, data, static_cast<size_t>(n));
  s->mPos += static_cast<int32_t>(n);
  return true;
}

int32_t WriteStreamCount();
int64_t WriteStreamBytes();
bool WriteStreamTypeReady();
