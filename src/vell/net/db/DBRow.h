// Database rows (`vell.DBRow`): the row image of a descriptor's layout inline in the object,
// its values read and written by position, name or attribute with the column conversions,
// pickled and marshalled with the fixed part in the zero run-length code.
//
// Native interface: a capsule named "DBRow" carries a pointer to a row image of the
// descriptor's row size (`DBRowLayout::rowSize` bytes) whose object slots hold borrowed object
// pointers or null; the row copies the image and takes its own references.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ZorExport.h"
#include "net/db/DBRowDescriptor.h"

struct DBRow {
  PyObject_VAR_HEAD DBRowDescriptor* header;  // Py_SIZE: the row size
  alignas(8) uint8_t image[1];
};

ZOR_API extern PyTypeObject DBRowType;

inline bool DBRowCheck(PyObject* o) {
  return Py_IS_TYPE(o, &DBRowType);
}

inline const DBRowLayout& DBRowLayoutOf(const DBRow* r) {
  return *r->header->layout;
}

// The object slots: objectCount references, each at least None.
inline PyObject** DBRowSlots(DBRow* r) {
  return reinterpret_cast<PyObject**>(r->image + DBRowLayoutOf(r).slotStart);
}

// A value of the fixed part, at a byte offset.
template <typename T>
T DBRowLoad(const DBRow* r, int32_t offset) {
  T v;
  std::memcpy(&v, r->image + offset, sizeof v);
  return v;
}

// A bit of the fixed part (a bit column or a null flag).
inline bool DBRowBit(const DBRow* r, int32_t bit) {
  return (r->image[bit >> 3] >> (bit & 7)) & 1;
}

// A new row of the descriptor: fixed bytes 0, slots None.
PyObject* DBRowNew(DBRowDescriptor* header);

// The value of column i (virtual columns included), a new reference; i must be in range.
PyObject* DBRowRead(DBRow* r, Py_ssize_t i);

// The code of the fixed part into out (DBRowRLEBound(fixed size) bytes); its length.
size_t DBRowEncodeFixed(const DBRow* r, uint8_t* out);

// The fixed part from its code, whole or not at all; false with "Invalid RLE string".
bool DBRowDecodeFixed(DBRow* r, const uint8_t* code, size_t length);

// Puts value (a new reference, stolen) into slot i and releases the old one.
void DBRowPutSlot(DBRow* r, Py_ssize_t i, PyObject* value);

bool DBRowTypeReady();
