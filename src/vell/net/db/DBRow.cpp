// `vell.DBRow`: building, column conversions, access paths, raw data and pickling.
#define PY_SSIZE_T_CLEAN  // "#" lengths are Py_ssize_t, before Python.h is first seen
#include "net/db/DBRow.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "PyCpp.h"
#include "net/db/DBErrors.h"
#include "net/db/DBRowRLE.h"

using namespace DBText;
using PyCpp::Ref;

// The slots are used as a plain PyObject* array inside the image, so the image itself has to begin
// on a pointer boundary.
static_assert(offsetof(DBRow, image) % 8 == 0, "object slots need pointer alignment");

namespace {

// An unchecked cast: the object must already be known to be a row, as it is for self in the type's
// own methods.
DBRow* Self(PyObject* o) {
  return reinterpret_cast<DBRow*>(o);
}

// Copying bytes lets the offset have any alignment. The offset counts from the start of the image,
// and T fixes how many bytes are overwritten.
template <typename T>
void Store(DBRow* r, int32_t offset, T v) {
  std::memcpy(r->image + offset, &v, sizeof v);
}

// Bits are numbered from the start of the image, lowest bit of each byte first: bit 13 is in byte
// 13 >> 3 = 1 with mask 1 << 5 = 0x20. The other seven bits keep their values.
void PutBit(DBRow* r, int32_t bit, bool on) {
  const auto mask = static_cast<uint8_t>(1u << (bit & 7));
  r->image[bit >> 3] =
      static_cast<uint8_t>(on ? r->image[bit >> 3] | mask : r->image[bit >> 3] & ~mask);
}

// Virtual columns are included, so this can exceed the number of values stored in the image.
Py_ssize_t ColumnCount(const DBRow* r) {
  return static_cast<Py_ssize_t>(DBRowLayoutOf(r).columns.size());
}

// Turns an object column's byte offset into its place in the slot array. With slots starting at 24
// and 8-byte pointers, offset 40 gives (40 - 24) / 8 = 2.
Py_ssize_t SlotIndex(const DBRow* r, int32_t offset) {
  return (offset - DBRowLayoutOf(r).slotStart) / static_cast<int32_t>(sizeof(PyObject*));
}

// Returns null so that a reader can pass the result straight on; StoreValue calls it just to set
// the error.
PyObject* RaiseUnexpected(uint16_t type) {
  PyErr_Format(PyExc_RuntimeError, kUnexpectedType, static_cast<int>(type));
  return nullptr;
}

// The (name, getter[, setter]) entry of virtual column `index`, or null with the texts of a
// missing or malformed list of virtual columns; never indexed past its end.
PyObject* VirtualEntry(const DBRow* r, int32_t index, bool forWrite) {
  PyObject* virtuals = r->header->virtualSpec;
  const char* fault = nullptr;
  if (!virtuals)
    fault = kNoVirtualSpec;
  else if (!PyList_Check(virtuals))
    fault = kVirtualNotList;
  else if (index < 0 || index >= PyList_GET_SIZE(virtuals))
    fault = kVirtualFunkySize;
  else if (PyObject* entry = PyList_GET_ITEM(virtuals, index);
           !PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 2)
    fault = kVirtualWrong;
  // A write reports one text for all the faults, a read the exact one.
  if (fault) {
    PyErr_SetString(PyExc_RuntimeError, forWrite ? kVirtualSet : fault);
    return nullptr;
  }
  // The reference is borrowed from the list, so a caller that goes on to run Python code has to
  // hold the entry itself.
  return PyList_GET_ITEM(virtuals, index);
}

PyObject* VirtualGet(DBRow* r, int32_t index) {
  // The entry stays in a Ref during the call because the getter is Python code and may change the
  // list it came from.
  Ref entry = Ref::Borrow(VirtualEntry(r, index, false));
  if (!entry) return nullptr;
  // The getter receives the row, and its result, or null with its error, is passed on unchanged.
  return PyObject_CallOneArg(PyTuple_GET_ITEM(entry.get(), 1), reinterpret_cast<PyObject*>(r));
}

bool VirtualSet(DBRow* r, int32_t index, PyObject* value) {
  Ref entry = Ref::Borrow(VirtualEntry(r, index, true));
  if (!entry) return false;
  // An entry of two items has no setter, which makes the column read-only.
  if (PyTuple_GET_SIZE(entry.get()) < 3) {
    PyErr_SetString(PyExc_AttributeError, kReadOnly);
    return false;
  }
  // Calls the setter with the row and the value; the final nullptr ends the argument list. What
  // the setter returns is dropped, and only a raised error counts as failure.
  Ref result = Ref::Steal(PyObject_CallFunctionObjArgs(
      PyTuple_GET_ITEM(entry.get(), 2), reinterpret_cast<PyObject*>(r), value, nullptr));
  return static_cast<bool>(result);
}

// The value as a signed 32-bit integer.
bool AsInt32(PyObject* value, int32_t* out) {
  // -1 is both a valid value and the error mark, hence the PyErr_Occurred test. The range check
  // below matters where long has 64 bits.
  const long v = PyLong_AsLong(value);
  if (v == -1 && PyErr_Occurred()) return false;
  if (v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, kInt32Range);
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

// Stores v truncated to T; warns when the stored value differs from v.
template <typename T>
bool StoreNarrow(DBRow* r, int32_t offset, PyObject* value) {
  int32_t v;
  if (!AsInt32(value, &v)) return false;
  // The cast keeps the low bits: 300 stored as uint8_t becomes 44, and -1 becomes 255. Both differ
  // from the original and so warn.
  const auto stored = static_cast<T>(v);
  Store<T>(r, offset, stored);
  // The value is in the image before the warning goes out. If a filter makes the warning an error,
  // the write returns false with the new bytes already stored.
  return static_cast<int32_t>(stored) == v ||
         PyErr_WarnEx(PyExc_UserWarning, kIntegerTruncated, 1) == 0;
}

// Amounts keep two decimals, rounded half up, as ten-thousandths.
bool StoreCurrency(DBRow* r, int32_t offset, PyObject* value) {
  const double x = PyFloat_AsDouble(value);
  if (x == -1.0 && PyErr_Occurred()) return false;
  // Adding a half and flooring rounds ties towards plus infinity: 0.125 gives floor(13.0) = 13,
  // while -0.125 gives floor(-12.0) = -12. These are stored as 1300 and -1200.
  const double hundredths = std::floor(x * 100 + 0.5);
  constexpr double kLimit = 9223372036854775808.0 / 100;  // 2^63 / 100
  // NaN and infinity come through floor unchanged and are caught here, ahead of the cast to
  // int64_t, which has no defined result for them.
  if (!std::isfinite(hundredths) || hundredths >= kLimit || hundredths < -kLimit) {
    PyErr_SetString(PyExc_OverflowError, kCurrencyRange);
    return false;
  }
  Store<int64_t>(r, offset, static_cast<int64_t>(hundredths) * 100);
  return true;
}

// Converts and stores a value that is not None; false with the write's error. The column
// comes by value: a conversion may run Python code that lays the descriptor out anew.
bool StoreValue(DBRow* r, uint16_t type, int32_t offset, PyObject* value) {
  switch (type) {
    case DBTYPE_I1:
      return StoreNarrow<int8_t>(r, offset, value);
    case DBTYPE_UI1:
      return StoreNarrow<uint8_t>(r, offset, value);
    case DBTYPE_I2:
      return StoreNarrow<int16_t>(r, offset, value);
    case DBTYPE_UI2:
      return StoreNarrow<uint16_t>(r, offset, value);
    // Both codes pass the signed 32-bit check, and DBRowRead loads both as int32_t, so the writing
    // and reading sides have to change together.
    case DBTYPE_I4:
    case DBTYPE_UI4: {
      int32_t v;
      if (!AsInt32(value, &v)) return false;
      Store<int32_t>(r, offset, v);
      return true;
    }
    case DBTYPE_R4: {
      const double d = PyFloat_AsDouble(value);
      if (d == -1.0 && PyErr_Occurred()) return false;
      const auto f = static_cast<float>(d);
      Store<float>(r, offset, f);
      // Comparing after widening back finds lost precision: 0.5 is exact and stays silent, 0.1
      // warns. NaN warns as well, since it equals nothing.
      return static_cast<double>(f) == d ||
             PyErr_WarnEx(PyExc_UserWarning, kFloatTruncated, 1) == 0;
    }
    case DBTYPE_R8: {
      const double d = PyFloat_AsDouble(value);
      if (d == -1.0 && PyErr_Occurred()) return false;
      Store<double>(r, offset, d);
      return true;
    }
    case DBTYPE_CY:
      return StoreCurrency(r, offset, value);
    case DBTYPE_BOOL: {
      int truth = PyObject_IsTrue(value);
      if (truth < 0) {
        // A failed truth test counts as true; its error goes no further.
        PyErr_Clear();
        truth = 1;
      }
      // For a BOOL column the offset is a bit number within the image, not a byte offset.
      PutBit(r, offset, truth != 0);
      return true;
    }
    case DBTYPE_I8: {
      const long long v = PyLong_AsLongLong(value);
      if (v == -1 && PyErr_Occurred()) return false;
      Store<int64_t>(r, offset, v);
      return true;
    }
    case DBTYPE_UI8:
    case DBTYPE_FILETIME: {
      // A negative integer raises OverflowError here instead of wrapping to a large value.
      const unsigned long long v = PyLong_AsUnsignedLongLong(value);
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
      Store<uint64_t>(r, offset, v);
      return true;
    }
    case DBTYPE_BYTES:
    case DBTYPE_STR:
    case DBTYPE_WSTR:
      // The row keeps the object itself, not a copy of its contents; the new reference made here
      // passes to the slot.
      DBRowPutSlot(r, SlotIndex(r, offset), Py_NewRef(value));
      return true;
    default:
      RaiseUnexpected(type);
      return false;
  }
}

// Writes column i (in range); a failed write leaves the null flag as it was.
bool WriteColumn(DBRow* r, Py_ssize_t i, PyObject* value) {
  const DBColumn& c = DBRowLayoutOf(r).columns[static_cast<size_t>(i)];
  const uint16_t type = c.type;
  const int32_t offset = c.offset;
  const int32_t nullBit = c.nullBit;
  // A negative null bit marks a virtual column, whose offset is its index in the descriptor's
  // list. This test precedes the one for None, so a setter gets to see None too.
  if (nullBit < 0) return VirtualSet(r, offset, value);
  if (value == Py_None) {
    // An object column lets go of its old value at once. A scalar column keeps its old bytes in
    // the image, hidden by the null flag.
    if (DBClassOf(type) == DBClass::Object)
      DBRowPutSlot(r, SlotIndex(r, offset), Py_NewRef(Py_None));
    PutBit(r, nullBit, true);
    return true;
  }
  if (!StoreValue(r, type, offset, value)) return false;
  // The flag is cleared last, so a column that was None still reads as None after a failed
  // conversion.
  PutBit(r, nullBit, false);
  return true;
}

PyObject* NewRow(DBRowDescriptor* header) {
  const DBRowLayout& l = *header->layout;
  // The type's item size is 1, so the item count passed here is the number of image bytes to
  // allocate after the header.
  DBRow* r = PyObject_GC_NewVar(DBRow, &DBRowType, l.rowSize);
  if (!r) return nullptr;
  r->header = reinterpret_cast<DBRowDescriptor*>(Py_NewRef(header));
  // Zeroed null flags mean "not null": a fresh row reads 0, 0.0 or False in its scalar columns,
  // while its object columns read None.
  std::memset(r->image, 0, static_cast<size_t>(l.rowSize));
  PyObject** slots = DBRowSlots(r);
  // Slots must hold real objects from the start, because reading one takes a new reference without
  // a null check.
  for (int32_t i = 0; i < l.objectCount; ++i) slots[i] = Py_NewRef(Py_None);
  // Tracking waits until header and slots are valid, since the collector may then call Traverse,
  // which reads both.
  PyObject_GC_Track(r);
  return reinterpret_cast<PyObject*>(r);
}

// Makes a shallow copy: the new row shares the header and the slot objects with the source.
PyObject* Copy(DBRow* source) {
  Ref o = Ref::Steal(NewRow(source->header));
  if (!o) return nullptr;
  DBRow* r = Self(o.get());
  const DBRowLayout& l = DBRowLayoutOf(r);
  std::memcpy(r->image, source->image, static_cast<size_t>(l.fixedSize));
  // Slots go one by one, not with the memcpy above, because each needs its own reference;
  // DBRowPutSlot also releases the None that NewRow put there.
  for (int32_t i = 0; i < l.objectCount; ++i) DBRowPutSlot(r, i, Py_NewRef(DBRowSlots(source)[i]));
  return o.release();
}

bool FillFromSequence(DBRow* r, PyObject* init) {
  Ref items = Ref::Steal(PySequence_Fast(init, kExpectedInit));
  if (!items) return false;
  // Values are given for stored columns alone. The loop below writes columns 0 to n - 1, which
  // takes the virtual ones to stand last.
  const Py_ssize_t n = ColumnCount(r) - DBVirtualCount(r->header);
  const Py_ssize_t given = PySequence_Fast_GET_SIZE(items.get());
  // Too many values are refused before any column is written.
  if (given > n) {
    PyErr_Format(PyExc_TypeError, kSequenceTooLong, static_cast<int>(n));
    return false;
  }
  if (given < n && PyErr_WarnEx(PyExc_UserWarning, kSequenceTooShort, 1) != 0) return false;
  PyObject** values = PySequence_Fast_ITEMS(items.get());
  // Missing values are written as None: with five columns and three values, columns 3 and 4 end up
  // null. The first column that fails stops the fill.
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!WriteColumn(r, i, i < given ? values[i] : Py_None)) return false;
  return true;
}

bool FillFromCapsule(DBRow* r, PyObject* capsule, PyObject* intern) {
  // The capsule must bear the name "DBRow", and its image must follow this row's own layout, since
  // nothing but a pointer travels in it.
  const auto* image = static_cast<const uint8_t*>(PyCapsule_GetPointer(capsule, "DBRow"));
  if (!image) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, kNullPtr);
    return false;
  }
  // By value: the intern dict's comparisons run Python code.
  const DBRowLayout& l = DBRowLayoutOf(r);
  const int32_t objectCount = l.objectCount;
  const int32_t slotStart = l.slotStart;
  std::memcpy(r->image, image, static_cast<size_t>(l.fixedSize));
  for (int32_t i = 0; i < objectCount; ++i) {
    PyObject* object;
    std::memcpy(&object, image + slotStart + i * sizeof(PyObject*), sizeof object);
    // An empty slot in the source stays None, as NewRow left it.
    if (!object) continue;
    if (intern) {
      // Equal values across many rows become one object.
      object = PyDict_SetDefault(intern, object, object);
      // The lookup fails for an unhashable value or when a comparison raises; New then drops the
      // partly filled row.
      if (!object) return false;
    }
    // The capsule's image keeps its own references, and the intern dict returns a borrowed one, so
    // the row adds its own in both cases.
    DBRowPutSlot(r, i, Py_NewRef(object));
  }
  return true;
}

PyObject* New(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* first = nullptr;
  PyObject* init = nullptr;
  PyObject* intern = nullptr;
  static const char* keywords[] = {"header", "init", "intern", nullptr};
  // Rows are made by the hundred thousand: plain positional arguments skip the parser.
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  // Three positional arguments still go through the parser, which checks that intern is a dict; so
  // does an empty call, to get the parser's error.
  if (!kwargs && n >= 1 && n <= 2) {
    first = PyTuple_GET_ITEM(args, 0);
    init = n == 2 ? PyTuple_GET_ITEM(args, 1) : nullptr;
  } else if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO!:DBRow", const_cast<char**>(keywords),
                                          &first, &init, &PyDict_Type, &intern)) {
    return nullptr;
  }
  // Given a row, the result is a copy of it, and init and intern are not used.
  if (DBRowCheck(first)) return Copy(Self(first));
  if (!DBRowDescriptorCheck(first)) {
    PyErr_SetString(PyExc_TypeError, kExpectedHeader);
    return nullptr;
  }
  Ref o = Ref::Steal(NewRow(reinterpret_cast<DBRowDescriptor*>(first)));
  if (!o || !init) return o.release();
  // Interning applies to capsules; a sequence is filled without it.
  const bool filled = PyCapsule_CheckExact(init) ? FillFromCapsule(Self(o.get()), init, intern)
                                                 : FillFromSequence(Self(o.get()), init);
  return filled ? o.release() : nullptr;
}

// Reports every reference the row owns, so that the collector can find cycles through a slot value
// or the descriptor.
int Traverse(PyObject* self, visitproc visit, void* arg) {
  DBRow* r = Self(self);
  Py_VISIT(r->header);
  PyObject** slots = DBRowSlots(r);
  const int32_t n = DBRowLayoutOf(r).objectCount;  // visiting runs no Python code
  for (int32_t i = 0; i < n; ++i) Py_VISIT(slots[i]);
  return 0;
}

// Breaks cycles through the slots; the header stays, so the row keeps its layout (a cycle
// through the header is broken by the descriptor's own clear).
int Clear(PyObject* self) {
  DBRow* r = Self(self);
  // Slots become None, not null, because the row may still be read after the clear. The bound is
  // read anew each turn, as releasing a value can run Python code.
  for (int32_t i = 0; i < DBRowLayoutOf(r).objectCount; ++i) DBRowPutSlot(r, i, Py_NewRef(Py_None));
  return 0;
}

void Dealloc(PyObject* self) {
  // Untracking comes first, so a collection started by a destructor below cannot visit a
  // half-dismantled row.
  PyObject_GC_UnTrack(self);
  // Rows can hold rows, and the trashcan keeps a long chain of them from exhausting the C stack
  // when it is freed.
  Py_TRASHCAN_BEGIN(self, Dealloc);
  DBRow* r = Self(self);
  PyObject** slots = DBRowSlots(r);
  for (int32_t i = 0; i < DBRowLayoutOf(r).objectCount; ++i) Py_CLEAR(slots[i]);
  // The header goes after the slots, because both the slot array and its length are found through
  // the header's layout.
  Py_CLEAR(r->header);
  Py_TYPE(self)->tp_free(self);
  Py_TRASHCAN_END;
}

Py_ssize_t Length(PyObject* self) {
  return ColumnCount(Self(self));
}

// The sequence protocol has already added the length to a negative index, so one that is still
// negative here is out of range.
PyObject* Item(PyObject* self, Py_ssize_t i) {
  if (i < 0 || i >= Length(self)) {
    PyErr_Format(PyExc_IndexError, kItemRange, i);
    return nullptr;
  }
  return DBRowRead(Self(self), i);
}

int AssignItem(PyObject* self, Py_ssize_t i, PyObject* value) {
  // Python signals deletion by a null value; a row's columns are fixed by its header.
  if (!value) {
    PyErr_SetString(PyExc_RuntimeError, kCannotDelete);
    return -1;
  }
  if (i < 0 || i >= Length(self)) {
    PyErr_Format(PyExc_IndexError, kItemRange, i);
    return -1;
  }
  return WriteColumn(Self(self), i, value) ? 0 : -1;
}

// The position a key names, or -1 with the key path's error.
Py_ssize_t KeyPosition(DBRow* r, PyObject* key) {
  if (PyUnicode_Check(key)) {
    // This lookup separates a missing name, which leaves no error and becomes a KeyError, from a
    // failed one, whose own error is kept.
    PyObject* position = PyDict_GetItemWithError(r->header->index, key);
    if (position) return PyLong_AsSsize_t(position);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_KeyError, kNoField, key);
    return -1;
  }
  if (!PyLong_Check(key)) {
    PyErr_SetString(PyExc_TypeError, kKeyType);
    return -1;
  }
  const Py_ssize_t n = ColumnCount(r);
  Py_ssize_t i = PyLong_AsSsize_t(key);
  // An integer that does not fit Py_ssize_t, of either sign, is reported as out of range instead
  // of as an overflow. A genuine -1 sets no error and means the last column.
  if (i == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    i = n;  // beyond any row, reported below
  }
  // With five columns, -1 becomes 4, while -6 becomes -1 and fails the check below.
  if (i < 0) i += n;
  if (i < 0 || i >= n) {
    PyErr_Format(PyExc_IndexError, kKeyRange, key);
    return -1;
  }
  return i;
}

// A slice's bounds over the columns, or false for a step other than 1.
bool SliceBounds(DBRow* r, PyObject* slice, Py_ssize_t* start, Py_ssize_t* count) {
  Py_ssize_t stop, step;
  // Unpacking can run the bounds' __index__ methods, so the column count is read after it. For
  // five columns, [1:9] gives start 1 and count 4.
  if (PySlice_Unpack(slice, start, &stop, &step) < 0) return false;
  if (step != 1) {
    PyErr_SetString(PyExc_TypeError, kSliceStep);
    return false;
  }
  *count = PySlice_AdjustIndices(ColumnCount(r), start, &stop, step);
  return true;
}

PyObject* Subscript(PyObject* self, PyObject* key) {
  DBRow* r = Self(self);
  if (PyUnicode_CheckExact(key)) {  // the common case first: a column name
    const Py_ssize_t i = DBColumnPosition(r->header, key);
    // A name that is not found falls through without an error, and KeyPosition below then raises
    // the KeyError.
    if (i >= 0) return DBRowRead(r, i);
    if (PyErr_Occurred()) return nullptr;
  }
  if (PySlice_Check(key)) {
    Py_ssize_t start, count;
    if (!SliceBounds(r, key, &start, &count)) return nullptr;
    Ref values = Ref::Steal(PyList_New(count));
    if (!values) return nullptr;
    for (Py_ssize_t k = 0; k < count; ++k) {
      // A virtual getter may change the columns: the bound is checked at every step.
      if (start + k >= ColumnCount(r)) return PyErr_Format(PyExc_IndexError, kItemRange, start + k);
      PyObject* v = DBRowRead(r, start + k);
      if (!v) return nullptr;
      // The list takes over the reference. If a later read fails, the Ref releases the list with
      // whatever it holds so far.
      PyList_SET_ITEM(values.get(), k, v);
    }
    return values.release();
  }
  const Py_ssize_t i = KeyPosition(r, key);
  return i < 0 ? nullptr : DBRowRead(r, i);
}

int AssignSubscript(PyObject* self, PyObject* key, PyObject* value) {
  DBRow* r = Self(self);
  if (!value) {
    PyErr_SetString(PyExc_RuntimeError, kCannotDelete);
    return -1;
  }
  if (!PySlice_Check(key)) {
    const Py_ssize_t i = KeyPosition(r, key);
    return i >= 0 && WriteColumn(r, i, value) ? 0 : -1;
  }
  Py_ssize_t start, count;
  if (!SliceBounds(r, key, &start, &count)) return -1;
  Ref items = Ref::Steal(PySequence_Fast(value, kAssignSequence));
  if (!items) return -1;
  // A slice assignment must supply exactly as many values as it covers, and this is settled before
  // the first write.
  if (PySequence_Fast_GET_SIZE(items.get()) != count) {
    PyErr_SetString(PyExc_RuntimeError, kRowLength);
    return -1;
  }
  for (Py_ssize_t k = 0; k < count; ++k) {
    if (start + k >= ColumnCount(r)) {
      PyErr_Format(PyExc_IndexError, kItemRange, start + k);
      return -1;
    }
    // Columns written before a failing one keep their new values.
    if (!WriteColumn(r, start + k, PySequence_Fast_GET_ITEM(items.get(), k))) return -1;
  }
  return 0;
}

// The column a name names, or -1 (no error) when it is not a column.
Py_ssize_t ColumnNamed(DBRow* r, PyObject* name) {
  return PyUnicode_Check(name) ? DBColumnPosition(r->header, name) : -1;
}

// Columns come before ordinary attributes.
PyObject* GetAttr(PyObject* self, PyObject* name) {
  DBRow* r = Self(self);
  // A column hides a method or attribute of the same name.
  const Py_ssize_t i = ColumnNamed(r, name);
  if (i >= 0) return DBRowRead(r, i);
  // -1 can also mean that the lookup failed; without this test the ordinary lookup would run with
  // an error already set.
  if (PyErr_Occurred()) return nullptr;
  return PyObject_GenericGetAttr(self, name);
}

int SetAttr(PyObject* self, PyObject* name, PyObject* value) {
  DBRow* r = Self(self);
  const Py_ssize_t i = ColumnNamed(r, name);
  // Deleting or setting a name that is not a column follows the ordinary attribute rules.
  if (i < 0) return PyErr_Occurred() ? -1 : PyObject_GenericSetAttr(self, name, value);
  if (!value) {
    PyErr_SetString(PyExc_RuntimeError, kCannotDelete);
    return -1;
  }
  return WriteColumn(r, i, value) ? 0 : -1;
}

PyObject* Keys(PyObject* self, void*) {
  // Each call builds a new list, so changing it does not touch the descriptor's names.
  return PySequence_List(Self(self)->header->names);
}

// Allocates for the longest possible code, encodes straight into the bytes object while nobody
// else holds it, then shrinks it to the length written.
PyObject* EncodedFixed(const DBRow* r) {
  const auto fixed = static_cast<size_t>(DBRowLayoutOf(r).fixedSize);
  PyObject* bytes =
      PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(DBRowRLEBound(fixed)));
  if (!bytes) return nullptr;
  const size_t n = DBRowEncodeFixed(r, reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes)));
  // A failed resize has already released the object and set the pointer to null, so there is
  // nothing left to free.
  if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(n)) != 0) return nullptr;
  return bytes;
}

PyObject* SlotList(DBRow* r) {
  const int32_t n = DBRowLayoutOf(r).objectCount;
  PyObject* list = PyList_New(n);
  if (!list) return nullptr;
  for (int32_t i = 0; i < n; ++i) PyList_SET_ITEM(list, i, Py_NewRef(DBRowSlots(r)[i]));
  return list;
}

// (fixed part, slot values...): the fixed part raw or coded, left out when it is empty.
PyObject* RawData(DBRow* r, bool coded) {
  const DBRowLayout& l = DBRowLayoutOf(r);
  // With 12 fixed bytes and two slots the tuple has three items; with no fixed part it has two,
  // and slot values begin at item 0. SetRawData expects the same shape.
  const Py_ssize_t lead = l.fixedSize > 0 ? 1 : 0;
  Ref data = Ref::Steal(PyTuple_New(lead + l.objectCount));
  if (!data) return nullptr;
  if (lead) {
    PyObject* fixed =
        coded ? EncodedFixed(r)
              : PyBytes_FromStringAndSize(reinterpret_cast<const char*>(r->image), l.fixedSize);
    if (!fixed) return nullptr;
    PyTuple_SET_ITEM(data.get(), 0, fixed);
  }
  for (int32_t i = 0; i < l.objectCount; ++i)
    PyTuple_SET_ITEM(data.get(), lead + i, Py_NewRef(DBRowSlots(r)[i]));
  return data.release();
}

// A block for a fixed part on its way in, so that a bad one leaves the row as it was; on the
// stack when it is small, as nearly all are.
class ScratchBlock {
 public:
  explicit ScratchBlock(size_t n) : n_(n) {
    // A block of exactly 256 bytes still fits the local array; the heap is used from 257 on.
    if (n_ > sizeof local_) heap_.resize(n_);
    std::memset(data(), 0, n_);
  }
  // The address is worked out at each call from the size, with the same test as in the
  // constructor, so the two must agree.
  uint8_t* data() { return n_ > sizeof local_ ? heap_.data() : local_; }
  const uint8_t* data() const { return n_ > sizeof local_ ? heap_.data() : local_; }
  size_t size() const { return n_; }

 private:
  size_t n_;
  uint8_t local_[256];
  std::vector<uint8_t> heap_;
};

// The fixed part into a scratch block: raw (exactly the fixed size) or coded.
bool FixedFrom(const DBRow* r, PyObject* blob, bool coded, ScratchBlock* block) {
  // The block's size sets what is accepted, so callers make it as large as the row's fixed part.
  const DBRowLayout& l = DBRowLayoutOf(r);
  if (!PyBytes_Check(blob)) {
    PyErr_SetString(PyExc_TypeError, kBlobString);
    return false;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(blob));
  const auto n = static_cast<size_t>(PyBytes_GET_SIZE(blob));
  if (coded) {
    if (DBRowRLEDecode(bytes, n, block->data(), block->size())) return true;
    PyErr_SetString(PyExc_RuntimeError, kInvalidRLE);
    return false;
  }
  // Raw bytes are not padded or cut; any other length is a ValueError.
  if (n != block->size()) {
    PyErr_Format(PyExc_ValueError, kBlobSize, l.fixedSize);
    return false;
  }
  if (n > 0) std::memcpy(block->data(), bytes, n);
  return true;
}

// Puts the first objectCount values (at most) of values[0..n) into the slots.
void PutSlots(DBRow* r, PyObject* const* values, Py_ssize_t n) {
  // A short array leaves the remaining slots as they were, and surplus values are ignored; callers
  // that need an exact count check it first.
  const Py_ssize_t count = std::min<Py_ssize_t>(n, DBRowLayoutOf(r).objectCount);
  for (Py_ssize_t i = 0; i < count; ++i) DBRowPutSlot(r, i, Py_NewRef(values[i]));
}

// The block must have been sized from this row's layout, since its whole length is copied over the
// start of the image.
void CommitFixed(DBRow* r, const ScratchBlock& block) {
  if (block.size() > 0) std::memcpy(r->image, block.data(), block.size());
}

int SetRawData(DBRow* r, PyObject* value, bool coded) {
  const DBRowLayout& l = DBRowLayoutOf(r);
  const Py_ssize_t lead = l.fixedSize > 0 ? 1 : 0;
  const Py_ssize_t expected = lead + l.objectCount;
  if (!value) {
    PyErr_SetString(PyExc_TypeError, kCannotDeleteAttribute);
    return -1;
  }
  // The expected count follows from the layout, so a tuple taken from a row with the same layout
  // always matches.
  if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != expected) {
    PyErr_Format(PyExc_ValueError, kTupleElements, static_cast<int>(expected));
    return -1;
  }
  ScratchBlock block(lead ? static_cast<size_t>(l.fixedSize) : 0);
  if (lead) {
    if (!FixedFrom(r, PyTuple_GET_ITEM(value, 0), coded, &block)) return -1;
    CommitFixed(r, block);
  }
  // All checks are over by now: the fixed part has been accepted and PutSlots cannot fail, so a
  // refused tuple changes nothing.
  PutSlots(r, &PyTuple_GET_ITEM(value, lead), l.objectCount);
  return 0;
}

PyObject* GetData(PyObject* self, void*) {
  return RawData(Self(self), false);
}
int SetData(PyObject* self, PyObject* value, void*) {
  return SetRawData(Self(self), value, false);
}
PyObject* GetCData(PyObject* self, void*) {
  return RawData(Self(self), true);
}
int SetCData(PyObject* self, PyObject* value, void*) {
  return SetRawData(Self(self), value, true);
}

PyObject* GetHeader(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<PyObject*>(Self(self)->header));
}

// Lets the row's existing bytes be read under another descriptor; nothing is converted, so column
// names and types may change while the stored data stays.
int SetHeader(PyObject* self, PyObject* value, void*) {
  if (!value || !DBRowDescriptorCheck(value)) {
    PyErr_SetString(PyExc_TypeError, kRequireHeader);
    return -1;
  }
  DBRow* r = Self(self);
  const DBRowLayout& now = DBRowLayoutOf(r);
  const DBRowLayout& next = *reinterpret_cast<DBRowDescriptor*>(value)->layout;
  // The image was allocated for the old layout and cannot grow, so the fixed size and the slot
  // count both have to match.
  if (now.fixedSize != next.fixedSize || now.objectCount != next.objectCount) {
    PyErr_SetString(PyExc_ValueError, kHeaderSize);
    return -1;
  }
  // The new header is in place before the old one is released, so code run by that release sees a
  // row with a valid header.
  Py_SETREF(r->header, reinterpret_cast<DBRowDescriptor*>(Py_NewRef(value)));
  return 0;
}

// The state has one of three shapes: coded bytes without slots, a list without a fixed part, or a
// tuple of both. SetState tells them apart by type.
PyObject* GetState(PyObject* self, PyObject*) {
  DBRow* r = Self(self);
  const DBRowLayout& l = DBRowLayoutOf(r);
  if (l.objectCount == 0) return EncodedFixed(r);
  if (l.fixedSize == 0) return SlotList(r);
  Ref fixed = Ref::Steal(EncodedFixed(r));
  Ref slots = Ref::Steal(SlotList(r));
  return fixed && slots ? PyTuple_Pack(2, fixed.get(), slots.get()) : nullptr;
}

PyObject* SetState(PyObject* self, PyObject* state) {
  DBRow* r = Self(self);
  PyObject* blob = nullptr;
  PyObject* list = nullptr;
  if (PyTuple_Check(state)) {
    // Both items are borrowed from the state, which the caller keeps alive during the call.
    if (PyTuple_GET_SIZE(state) < 2) {
      PyErr_SetString(PyExc_TypeError, kStateSize);
      return nullptr;
    }
    blob = PyTuple_GET_ITEM(state, 0);
    list = PyTuple_GET_ITEM(state, 1);
    if (!PyBytes_Check(blob) || !PyList_Check(list)) {
      PyErr_SetString(PyExc_TypeError, kStateKinds);
      return nullptr;
    }
  } else if (PyBytes_Check(state)) {
    blob = state;
  } else if (PyList_Check(state)) {
    list = state;
  } else {
    PyErr_SetString(PyExc_TypeError, kStateType);
    return nullptr;
  }
  ScratchBlock block(blob ? static_cast<size_t>(DBRowLayoutOf(r).fixedSize) : 0);
  if (blob) {
    // The fixed part is decoded before any slot changes, so invalid code leaves the whole row
    // untouched.
    if (!FixedFrom(r, blob, true, &block)) return nullptr;
    CommitFixed(r, block);
  }
  if (list) {
    // Replacing slots releases old values, which can run Python code, so the list is held until
    // the loop is done.
    Ref keep = Ref::Borrow(list);
    PutSlots(r, PySequence_Fast_ITEMS(list), PyList_GET_SIZE(list));
  }
  Py_RETURN_NONE;
}

// Pickling rebuilds the row by calling DBRow(header) and then passes the state to __setstate__.
// The protocol argument makes no difference.
PyObject* ReduceEx(PyObject* self, PyObject*) {
  DBRow* r = Self(self);
  PyObject* type = reinterpret_cast<PyObject*>(&DBRowType);
  PyObject* header = reinterpret_cast<PyObject*>(r->header);
  // A row with no bytes at all has nothing to restore, so the state is left out and __setstate__
  // is not called.
  if (DBRowLayoutOf(r).rowSize == 0) return Py_BuildValue("(O(O))", type, header);
  Ref state = Ref::Steal(GetState(self, nullptr));
  return state ? Py_BuildValue("(O(O)O)", type, header, state.get()) : nullptr;
}

PyObject* AllValues(DBRow* r) {
  Ref values = Ref::Steal(PyList_New(0));
  if (!values) return nullptr;
  // The count is read again at each turn because a virtual getter may lay the columns out anew.
  for (Py_ssize_t i = 0; i < ColumnCount(r); ++i) {
    Ref v = Ref::Steal(DBRowRead(r, i));
    if (!v || PyList_Append(values.get(), v.get()) != 0) return nullptr;
  }
  return values.release();
}

// Virtual columns are computed for the text too, so printing a row can run Python code and can
// fail with its error.
PyObject* Repr(PyObject* self) {
  Ref values = Ref::Steal(AllValues(Self(self)));
  return values ? PyUnicode_FromFormat("<DBRow object %R>", values.get()) : nullptr;
}

// 1 when both rows hold equal values under equal column lists, 0 when not, -1 on error.
int SameValues(DBRow* a, DBRow* b) {
  // Differing column lists settle the answer before any value is read or any getter is called.
  if (!DBSameColumns(DBRowLayoutOf(a), DBRowLayoutOf(b))) return 0;
  for (Py_ssize_t i = 0; i < ColumnCount(a); ++i) {
    if (i >= ColumnCount(b)) return 0;  // a virtual getter changed the columns
    Ref x = Ref::Steal(DBRowRead(a, i));
    if (!x) return -1;
    Ref y = Ref::Steal(DBRowRead(b, i));
    if (!y) return -1;
    // The same object counts as equal, but float columns make a new object at each read, so a row
    // with NaN in one is unequal even to itself.
    const int same = PyObject_RichCompareBool(x.get(), y.get(), Py_EQ);
    if (same <= 0) return same;
  }
  return 1;
}

PyObject* RichCompare(PyObject* a, PyObject* b, int op) {
  // NotImplemented lets Python try the other operand before it settles the comparison.
  if (!DBRowCheck(b)) Py_RETURN_NOTIMPLEMENTED;
  const int same = SameValues(Self(a), Self(b));
  if (same < 0) return nullptr;
  return DBCompareResult(a, b, op, same == 1);
}

PyMethodDef s_methods[] = {
    {"__getstate__", GetState, METH_NOARGS, "pickling support"},
    {"__setstate__", SetState, METH_O, "pickling support"},
    {"__reduce_ex__", ReduceEx, METH_O, "pickling support"},
    {nullptr, nullptr, 0, nullptr},
};

// An entry without a setter is read-only. __keys__ and __columns__ share one getter and give the
// same list.
PyGetSetDef s_getset[] = {
    {"__keys__", Keys, nullptr, "get key names", nullptr},
    {"__columns__", Keys, nullptr, "get key names", nullptr},
    {"__data__", GetData, SetData, "raw data", nullptr},
    {"__cdata__", GetCData, SetCData, "raw data, compressed", nullptr},
    {"__header__", GetHeader, SetHeader, "the row descriptor", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Assigning members by name leaves the unused ones null, which Python reads as "not supported".
PySequenceMethods MakeSequence() {
  PySequenceMethods m{};
  m.sq_length = Length;
  m.sq_item = Item;
  m.sq_ass_item = AssignItem;
  return m;
}
PySequenceMethods s_sequence = MakeSequence();
PyMappingMethods s_mapping = {Length, Subscript, AssignSubscript};

PyTypeObject MakeType() {
  PyTypeObject t = PyCpp::StaticType();
  t.tp_name = "vell.DBRow";
  // The basic size stops where the image begins, and the image bytes are counted as items of size
  // 1, so each row is allocated to fit its own layout.
  t.tp_basicsize = offsetof(DBRow, image);
  t.tp_itemsize = 1;
  t.tp_dealloc = Dealloc;
  t.tp_repr = Repr;
  t.tp_as_sequence = &s_sequence;
  t.tp_as_mapping = &s_mapping;
  t.tp_hash = DBIdentityHash;
  t.tp_getattro = GetAttr;
  t.tp_setattro = SetAttr;
  // Without the base-type flag Python code cannot subclass the row, which is why New can ignore
  // its type argument.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_doc = "A database row in the layout of its DBRowDescriptor.";
  t.tp_traverse = Traverse;
  t.tp_clear = Clear;
  t.tp_richcompare = RichCompare;
  t.tp_methods = s_methods;
  t.tp_getset = s_getset;
  t.tp_new = New;
  return t;
}

}  // namespace

// Usable for making rows once DBRowTypeReady has succeeded.
PyTypeObject DBRowType = MakeType();

PyObject* DBRowNew(DBRowDescriptor* header) {
  return NewRow(header);
}

// The index must be in range already; this function does not check it. Virtual columns have no
// null flag, so they go straight to their getter.
PyObject* DBRowRead(DBRow* r, Py_ssize_t i) {
  const DBColumn& c = DBRowLayoutOf(r).columns[static_cast<size_t>(i)];
  if (c.nullBit >= 0 && DBRowBit(r, c.nullBit)) Py_RETURN_NONE;
  switch (c.type) {
    case DBTYPE_I1:
      return PyLong_FromLong(DBRowLoad<int8_t>(r, c.offset));
    case DBTYPE_UI1:
      return PyLong_FromLong(DBRowLoad<uint8_t>(r, c.offset));
    case DBTYPE_I2:
      return PyLong_FromLong(DBRowLoad<int16_t>(r, c.offset));
    case DBTYPE_UI2:
      return PyLong_FromLong(DBRowLoad<uint16_t>(r, c.offset));
    case DBTYPE_I4:
    case DBTYPE_UI4:
      return PyLong_FromLong(DBRowLoad<int32_t>(r, c.offset));
    case DBTYPE_R4:
      return PyFloat_FromDouble(DBRowLoad<float>(r, c.offset));
    case DBTYPE_R8:
      return PyFloat_FromDouble(DBRowLoad<double>(r, c.offset));
    case DBTYPE_CY:
      // Undoes the scaling of StoreCurrency: a stored 1300 reads as 0.13.
      return PyFloat_FromDouble(static_cast<double>(DBRowLoad<int64_t>(r, c.offset)) / 10000.0);
    case DBTYPE_BOOL:
      return PyBool_FromLong(DBRowBit(r, c.offset));
    case DBTYPE_I8:
      return PyLong_FromLongLong(DBRowLoad<int64_t>(r, c.offset));
    case DBTYPE_UI8:
    case DBTYPE_FILETIME:
      return PyLong_FromUnsignedLongLong(DBRowLoad<uint64_t>(r, c.offset));
    case DBTYPE_BYTES:
    case DBTYPE_STR:
    case DBTYPE_WSTR:
      // The slot keeps its reference and the caller gets another, to the same object.
      return Py_NewRef(DBRowSlots(r)[SlotIndex(r, c.offset)]);
    case DBTYPE_VIRTUAL:
      return VirtualGet(r, c.offset);
    default:
      return RaiseUnexpected(c.type);
  }
}

// The output must have room for DBRowRLEBound of the fixed size, as EncodedFixed allocates; the
// return value is the length used.
size_t DBRowEncodeFixed(const DBRow* r, uint8_t* out) {
  return DBRowRLEEncode(r->image, static_cast<size_t>(DBRowLayoutOf(r).fixedSize), out);
}

bool DBRowDecodeFixed(DBRow* r, const uint8_t* code, size_t length) {
  ScratchBlock block(static_cast<size_t>(DBRowLayoutOf(r).fixedSize));
  // Decoding goes to a separate block, so a bad code raises an error and the row keeps its old
  // fixed part.
  if (!DBRowRLEDecode(code, length, block.data(), block.size())) {
    PyErr_SetString(PyExc_RuntimeError, kInvalidRLE);
    return false;
  }
  CommitFixed(r, block);
  return true;
}

// Takes over the caller's reference to value. The slot is updated before the old object is
// released, so a destructor that reads the row finds the new value.
void DBRowPutSlot(DBRow* r, Py_ssize_t i, PyObject* value) {
  Py_SETREF(DBRowSlots(r)[i], value);
}

// Has to succeed before the first row is made; InitDBModule calls it ahead of adding the types.
bool DBRowTypeReady() {
  return PyType_Ready(&DBRowType) == 0;
}
