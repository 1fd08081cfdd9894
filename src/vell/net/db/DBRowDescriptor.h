// Row descriptors (`vell.DBRowDescriptor`): named, typed columns and the binary layout every
// row of a result set shares.
//
// Row image (the bytes a row holds): the 8-byte values from byte 0, then the 4-, 2- and 1-byte
// values, each class in declaration order; then the bit columns, then one null flag per stored
// column, padded up to a byte (the fixed part); then, when there are object columns, padding
// up to a multiple of 8 and one object pointer per object column.
//
// Native interface: a capsule named "DBRowDescriptor" carries a `const DBColumnList*`; the
// descriptor copies names and types and computes its own layout.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ZorExport.h"

enum DBType : uint16_t {
  DBTYPE_VIRTUAL = 0,
  DBTYPE_I2 = 2,
  DBTYPE_I4 = 3,
  DBTYPE_R4 = 4,
  DBTYPE_R8 = 5,
  DBTYPE_CY = 6,
  DBTYPE_BOOL = 11,
  DBTYPE_I1 = 16,
  DBTYPE_UI1 = 17,
  DBTYPE_UI2 = 18,
  DBTYPE_UI4 = 19,
  DBTYPE_I8 = 20,
  DBTYPE_UI8 = 21,
  DBTYPE_FILETIME = 64,
  DBTYPE_BYTES = 128,
  DBTYPE_STR = 129,
  DBTYPE_WSTR = 130,
  DBTYPE_UNREADABLE8 = 135,  // laid out as 8 bytes; rows can neither read nor write it
};

// Where a column's value lives, chosen by the low 8 bits of its type code.
enum class DBClass : uint8_t { Unsupported, Virtual, Bytes8, Bytes4, Bytes2, Bytes1, Bit, Object };

DBClass DBClassOf(uint16_t type);

// Size codes as items and reprs show them.
constexpr int8_t kDBSizeBit = -1;
constexpr int8_t kDBSizeObject = 4;
constexpr int8_t kDBSizeVirtual = 0;

struct DBColumn {
  std::string name;
  // Byte offset of a value; bit index of a bit column; byte offset of an object column's
  // slot; index among the virtual columns for a virtual one.
  int32_t offset = 0;
  uint16_t type = 0;
  int8_t sizeCode = 0;
  // Bit index of its null flag, -1 for a virtual column.
  int32_t nullBit = -1;
};

struct DBColumnList {
  const DBColumn* begin;
  const DBColumn* end;
};

struct DBRowLayout {
  std::vector<DBColumn> columns;  // virtual columns last
  int32_t nullStart = 0;
  int32_t fixedSize = 0;
  int32_t slotStart = 0;  // byte offset of the first object slot (0 without object columns)
  int32_t objectCount = 0;
  int32_t rowSize = 0;
  int32_t storedCount = 0;  // columns that are not virtual; also the number of null flags
};

struct DBRowDescriptor {
  PyObject_HEAD DBRowLayout* layout;
  PyObject* names;        // tuple: each column's interned name
  PyObject* index;        // dict: name -> position
  PyObject* virtualSpec;  // list of (name, getter[, setter]) tuples, or null
};

ZOR_API extern PyTypeObject DBRowDescriptorType;

inline bool DBRowDescriptorCheck(PyObject* o) {
  return PyObject_TypeCheck(o, &DBRowDescriptorType);
}

// Column count of the list of virtual columns (0 without one).
inline Py_ssize_t DBVirtualCount(const DBRowDescriptor* d) {
  return d->virtualSpec ? PyList_GET_SIZE(d->virtualSpec) : 0;
}

// The position of the column a str names, -1 when none does (or with an error from the
// lookup). Names are interned and so are most keys: a short descriptor is searched by
// identity before the name index.
inline Py_ssize_t DBColumnPosition(const DBRowDescriptor* d, PyObject* name) {
  constexpr Py_ssize_t kScanned = 16;
  const Py_ssize_t n = PyTuple_GET_SIZE(d->names);
  if (n <= kScanned)
    for (Py_ssize_t i = 0; i < n; ++i)
      if (PyTuple_GET_ITEM(d->names, i) == name) return i;
  PyObject* position = PyDict_GetItemWithError(d->index, name);
  return position ? PyLong_AsSsize_t(position) : -1;
}

// The hash of descriptors and rows: one step of the minimal standard Lehmer generator applied
// to the low 32 bits of the address taken as signed.
Py_hash_t DBIdentityHash(PyObject* o);

// Ordering of descriptors and rows: equality as given, the orderings by address.
PyObject* DBCompareResult(PyObject* a, PyObject* b, int op, bool equal);

// True when both layouts have the same columns (names, offsets, types and size codes).
bool DBSameColumns(const DBRowLayout& a, const DBRowLayout& b);

bool DBRowDescriptorTypeReady();
