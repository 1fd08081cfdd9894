// The row filters: equality on up to four integer-like columns read straight from the row
// images, and an index of rows by one column's value that lets other tasklets run.
#define PY_SSIZE_T_CLEAN  // "#" lengths are Py_ssize_t, before Python.h is first seen
#include "net/db/RowFilters.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "IVellOS.h"
#include "IVellPyOS.h"
#include "ITaskletTimer.h"
#include "PyCpp.h"
#include "net/db/DBErrors.h"
#include "net/db/DBRow.h"

using namespace DBText;
using PyCpp::Ref;

namespace {

constexpr size_t kMaxConditions = 4;
constexpr Py_ssize_t kYieldEvery = 25'000;
constexpr Py_ssize_t kPrefetchAhead = 64;  // entries ahead: rows are far apart in memory

struct Condition {
  Py_ssize_t position;
  int32_t offset;
  uint16_t type;
  int64_t value;
};

template <typename T>
int64_t Load(const DBRow* r, int32_t offset) {
  return static_cast<int64_t>(DBRowLoad<T>(r, offset));
}

// Truncated toward zero; a value beyond int64 saturates instead of being undefined.
int64_t Truncated(double d) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (d != d) return 0;
  if (d >= kLimit) return INT64_MAX;
  if (d < -kLimit) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// A column as a 64-bit integer, read at its offset whatever its null flag says; false for a
// type that cannot be read so.
bool ReadInt64(const DBRow* r, uint16_t type, int32_t offset, int64_t* out) {
  switch (type) {
    case DBTYPE_I1:
      *out = Load<int8_t>(r, offset);
      return true;
    case DBTYPE_I2:
      *out = Load<int16_t>(r, offset);
      return true;
    case DBTYPE_I4:
      *out = Load<int32_t>(r, offset);
      return true;
    case DBTYPE_UI1:
      *out = Load<uint8_t>(r, offset);
      return true;
    case DBTYPE_UI2:
      *out = Load<uint16_t>(r, offset);
      return true;
    case DBTYPE_UI4:
      *out = Load<uint32_t>(r, offset);
      return true;
    case DBTYPE_R4:
      *out = Truncated(DBRowLoad<float>(r, offset));
      return true;
    case DBTYPE_R8:
      *out = Truncated(DBRowLoad<double>(r, offset));
      return true;
    case DBTYPE_CY:
      *out = Load<int64_t>(r, offset) / 10000;
      return true;
    case DBTYPE_BOOL:
      *out = DBRowBit(r, offset);
      return true;
    case DBTYPE_I8:
    case DBTYPE_UI8:
    case DBTYPE_FILETIME:
      *out = Load<int64_t>(r, offset);
      return true;
    default:
      return false;
  }
}

bool Fail(PyObject* type, const char* text) {
  PyErr_SetString(type, text);
  return false;
}

// The conditions of the (position, value) pairs, in list order, pairs holding None skipped.
bool BuildConditions(const DBRow* sample, PyObject* positions, PyObject* values,
                     std::array<Condition, kMaxConditions>* out, size_t* count) {
  const DBRowLayout& l = DBRowLayoutOf(sample);
  *count = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(positions) && i < PyList_GET_SIZE(values); ++i) {
    PyObject* position = PyList_GET_ITEM(positions, i);
    PyObject* value = PyList_GET_ITEM(values, i);
    if (position == Py_None || value == Py_None) continue;
    if (*count == kMaxConditions) return Fail(PyExc_RuntimeError, kFilterTooMany);
    Py_ssize_t p = PyLong_Check(position) ? PyLong_AsSsize_t(position) : -1;
    if (p == -1 && PyErr_Occurred()) PyErr_Clear();
    if (p < 0 || p >= l.storedCount || p >= static_cast<Py_ssize_t>(l.columns.size()))
      return Fail(PyExc_ValueError, kFilterColumn);
    Condition& c = (*out)[(*count)++];
    const DBColumn& column = l.columns[static_cast<size_t>(p)];
    c.position = p;
    c.offset = column.offset;
    c.type = column.type;
    c.value = PyLong_AsLongLong(value);
    if (c.value == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return Fail(PyExc_OverflowError, kFilterOverflow);
    }
  }
  return true;
}

// The byte a condition's value starts at.
size_t FirstByte(const Condition& c) {
  return static_cast<size_t>(c.type == DBTYPE_BOOL ? c.offset / 8 : c.offset);
}

// A row of another descriptor is read only when the conditions' columns lie where they lie
// in the sample, in a fixed part of the same size.
bool SameLayout(const DBRow* sample, const DBRow* row, const Condition* conditions, size_t count) {
  if (row->header == sample->header) return true;
  const DBRowLayout& a = DBRowLayoutOf(sample);
  const DBRowLayout& b = DBRowLayoutOf(row);
  if (a.fixedSize != b.fixedSize) return false;
  for (size_t k = 0; k < count; ++k) {
    const auto p = static_cast<size_t>(conditions[k].position);
    if (p >= b.columns.size() || b.columns[p].offset != conditions[k].offset ||
        b.columns[p].type != conditions[k].type)
      return false;
  }
  return true;
}

// 1 when the row meets every condition, 0 when not, -1 for a column that cannot be read.
int Matches(const DBRow* row, const Condition* conditions, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    int64_t v;
    if (!ReadInt64(row, conditions[k].type, conditions[k].offset, &v)) return -1;
    if (v != conditions[k].value) return 0;
  }
  return 1;
}

PyObject* FirstOf(PyObject* set) {
  Ref iterator = Ref::Steal(PyObject_GetIter(set));
  return iterator ? PyIter_Next(iterator.get()) : nullptr;
}

bool RealCanBlock(IVellPyOS* pyos) {
  return pyos->CanBlock();
}

float RealMsSinceSwitch(IVellPyOS* pyos) {
  return pyos->GetTaskletTimer()->GetTimeSinceSwitch();
}

bool RealYield(IVellPyOS* pyos) {
  if (VeOS) VeOS->ScheduleWakeup(0);
  if (pyos->Yield()) return true;
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, kYieldFailed);
  return false;
}

constexpr RowIndexScheduling kRealScheduling = {RealCanBlock, RealMsSinceSwitch, RealYield};
const RowIndexScheduling* s_scheduling = &kRealScheduling;

}  // namespace

PyObject* PyXUtilFilter(PyObject*, PyObject* args) {
  PyObject *rows, *positions, *values, *result;
  if (!PyArg_ParseTuple(args, "O!O!O!O!:XUtil_Filter", &PySet_Type, &rows, &PyList_Type, &positions,
                        &PyList_Type, &values, &PySet_Type, &result))
    return nullptr;
  if (PySet_GET_SIZE(rows) == 0) return Py_NewRef(result);
  if (PyList_GET_SIZE(positions) != PyList_GET_SIZE(values)) {
    PyErr_SetString(PyExc_RuntimeError, kFilterLengths);
    return nullptr;
  }
  Ref sample = Ref::Steal(FirstOf(rows));
  if (!sample) return PyErr_Occurred() ? nullptr : Py_NewRef(result);
  if (!DBRowCheck(sample.get())) {
    PyErr_SetString(PyExc_RuntimeError, kFilterNotRow);
    return nullptr;
  }
  const auto* first = reinterpret_cast<const DBRow*>(sample.get());
  std::array<Condition, kMaxConditions> conditions;
  size_t count = 0;
  if (!BuildConditions(first, positions, values, &conditions, &count)) return nullptr;
  // The scan reads the set's table in iteration order and runs no Python code, so the table
  // stays as it is; entries a few places ahead are prefetched, as the order follows the
  // identity hash rather than the rows' places in memory. Matches join the result afterwards
  // (adding may compare rows, which may run Python code), also those before a failure.
  const auto* set = reinterpret_cast<const PySetObject*>(rows);
  const setentry* table = set->table;
  const Py_ssize_t slots = set->mask + 1;
  std::vector<Ref> matched;
  const char* failure = nullptr;
  // The row's head, and the line of its first condition's value, which may be the next one.
  const size_t firstValue = offsetof(DBRow, image) + (count ? FirstByte(conditions[0]) : 0);
  for (Py_ssize_t i = 0; i < slots && !failure; ++i) {
    if (i + kPrefetchAhead < slots) {
      if (const auto* ahead = reinterpret_cast<const char*>(table[i + kPrefetchAhead].key)) {
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + firstValue);
      }
    }
    PyObject* key = table[i].key;
    if (!key || key == _PySet_Dummy) continue;
    if (!DBRowCheck(key)) {
      failure = kFilterNotRow;
    } else if (const auto* row = reinterpret_cast<const DBRow*>(key);
               !SameLayout(first, row, conditions.data(), count)) {
      failure = kFilterLayout;
    } else if (const int match = Matches(row, conditions.data(), count); match < 0) {
      failure = kFilterUnsupported;
    } else if (match) {
      matched.push_back(Ref::Borrow(key));
    }
  }
  for (const Ref& row : matched)
    if (PySet_Add(result, row.get()) != 0) return nullptr;
  if (failure) {
    PyErr_SetString(PyExc_RuntimeError, failure);
    return nullptr;
  }
  return Py_NewRef(result);
}

PyObject* DBRowsIndex(IVellPyOS& pyos, int32_t beNiceSliceMs, PyObject* args) {
  PyObject *rows, *name, *result;
  if (!PyArg_ParseTuple(args, "O!O!O!:XUtil_Index", &PyList_Type, &rows, &PyUnicode_Type, &name,
                        &PyDict_Type, &result))
    return nullptr;
  if (PyList_GET_SIZE(rows) == 0) return Py_NewRef(result);
  Ref first = Ref::Borrow(PyList_GET_ITEM(rows, 0));
  if (!DBRowCheck(first.get())) {
    PyErr_SetString(PyExc_RuntimeError, kIndexNotRow);
    return nullptr;
  }
  PyObject* names = reinterpret_cast<DBRow*>(first.get())->header->names;
  Py_ssize_t position = -1;
  for (Py_ssize_t i = 0; position < 0 && i < PyTuple_GET_SIZE(names); ++i) {
    const int same = PyUnicode_Compare(PyTuple_GET_ITEM(names, i), name);
    if (same == -1 && PyErr_Occurred()) return nullptr;
    if (same == 0) position = i;
  }
  if (position < 0) {
    PyErr_Format(PyExc_RuntimeError, kIndexColumn, name);
    return nullptr;
  }
  const RowIndexScheduling* scheduling = s_scheduling;
  const float budget = static_cast<float>(beNiceSliceMs) * 0.001f;
  const bool mayYield = scheduling->canBlock(&pyos);
  // Other tasklets may change the list while this one yields: its size is read at every step.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows); ++i) {
    if (i + kPrefetchAhead < PyList_GET_SIZE(rows))
      __builtin_prefetch(PyList_GET_ITEM(rows, i + kPrefetchAhead));
    Ref item = Ref::Borrow(PyList_GET_ITEM(rows, i));
    if (!DBRowCheck(item.get())) continue;
    auto* row = reinterpret_cast<DBRow*>(item.get());
    if (position >= static_cast<Py_ssize_t>(DBRowLayoutOf(row).columns.size())) {
      PyErr_Format(PyExc_IndexError, kItemRange, position);
      return nullptr;
    }
    Ref value = Ref::Steal(DBRowRead(row, position));
    if (!value || PyDict_SetItem(result, value.get(), item.get()) != 0) return nullptr;
    const Py_ssize_t counted = i + 1;
    if (counted % kYieldEvery == 0 && mayYield &&
        scheduling->msSinceSwitch(&pyos) * 0.001f >= budget && !scheduling->yield(&pyos))
      return nullptr;
  }
  return Py_NewRef(result);
}

void RowIndexSetScheduling(const RowIndexScheduling* scheduling) {
  s_scheduling = scheduling ? scheduling : &kRealScheduling;
}
