// `vell.DBRowDescriptor`: columns, their layout, virtual columns and pickling.
#define PY_SSIZE_T_CLEAN  // "#" lengths are Py_ssize_t, before Python.h is first seen
#include "net/db/DBRowDescriptor.h"

#include <array>
#include <climits>
#include <cstddef>

#include "PyCpp.h"
#include "net/db/DBErrors.h"

using namespace DBText;
using PyCpp::Ref;

namespace {

// Pairs a column type code with the storage class that decides where the layout puts its value.
// The code is also an index into the 256-entry class table, so it must stay below 256.
struct TypeRow {
  uint16_t code;
  DBClass cls;
};
// The accepted column types. A new type needs a row here, and its class alone decides whether it
// takes 8, 4, 2 or 1 bytes, a bit, an object slot or no storage.
constexpr TypeRow kTypes[] = {
    {DBTYPE_VIRTUAL, DBClass::Virtual},    {DBTYPE_I2, DBClass::Bytes2},
    {DBTYPE_I4, DBClass::Bytes4},          {DBTYPE_R4, DBClass::Bytes4},
    {DBTYPE_R8, DBClass::Bytes8},          {DBTYPE_CY, DBClass::Bytes8},
    {DBTYPE_BOOL, DBClass::Bit},           {DBTYPE_I1, DBClass::Bytes1},
    {DBTYPE_UI1, DBClass::Bytes1},         {DBTYPE_UI2, DBClass::Bytes2},
    {DBTYPE_UI4, DBClass::Bytes4},         {DBTYPE_I8, DBClass::Bytes8},
    {DBTYPE_UI8, DBClass::Bytes8},         {DBTYPE_FILETIME, DBClass::Bytes8},
    {DBTYPE_UNREADABLE8, DBClass::Bytes8}, {DBTYPE_BYTES, DBClass::Object},
    {DBTYPE_STR, DBClass::Object},         {DBTYPE_WSTR, DBClass::Object},
};

// Expands kTypes at compile time into a direct lookup. Codes without a row keep the zero value of
// DBClass, and a code past 255 would stop the build rather than write outside the table.
constexpr std::array<DBClass, 256> MakeClassTable() {
  std::array<DBClass, 256> table{};
  for (const TypeRow& row : kTypes) table[row.code] = row.cls;
  return table;
}
constexpr std::array<DBClass, 256> kClassByLowByte = MakeClassTable();

// Bytes of a value of each fixed class, in layout order.
constexpr std::array<std::pair<DBClass, int32_t>, 4> kFixedClasses = {
    {{DBClass::Bytes8, 8}, {DBClass::Bytes4, 4}, {DBClass::Bytes2, 2}, {DBClass::Bytes1, 1}}};

// Held as int64_t so that the slot arithmetic in ComputeLayout runs in 64 bits until the range
// check has passed.
constexpr int64_t kSlotBytes = static_cast<int64_t>(sizeof(PyObject*));

// Returns false in every case, so a caller can set the TypeError and leave with a single return
// statement.
bool RefuseType(int64_t type) {
  PyErr_Format(PyExc_TypeError, kUnsupportedType, static_cast<int>(type));
  return false;
}

// The layout of the columns, or false with the TypeError of an unsupported type.
bool ComputeLayout(std::vector<DBColumn> columns, DBRowLayout* out) {
  // Worked example with 8-byte slots, for the columns I4, I8, BOOL, STR: I8 gets offset 0 and I4
  // offset 8, so bytes is 12. BOOL gets bit 96, the null flags take bits 97 to 100, fixedSize is
  // (97 + 4 + 7) / 8 = 13, slotStart rounds up to 16 and rowSize is 24.
  DBRowLayout layout;
  int64_t bytes = 0;
  // One pass per width, widest first, keeps each value aligned to its own size without padding.
  // Within a width the columns keep their declared order, so offsets need not rise with the column
  // index.
  for (const auto& [cls, width] : kFixedClasses) {
    for (DBColumn& c : columns) {
      if (DBClassOf(c.type) != cls) continue;
      c.offset = static_cast<int32_t>(bytes);
      c.sizeCode = static_cast<int8_t>(width);
      bytes += width;
    }
  }
  // From here positions count bits from the start of the row image, the form DBRowBit takes: bit
  // 96 is bit 0 of byte 12.
  int64_t bit = bytes * 8;
  int32_t virtuals = 0;
  int32_t objects = 0;
  for (DBColumn& c : columns) {
    switch (DBClassOf(c.type)) {
      case DBClass::Unsupported:
        return RefuseType(c.type);
      case DBClass::Bit:
        c.offset = static_cast<int32_t>(bit++);
        c.sizeCode = kDBSizeBit;
        break;
      // A virtual column has no bytes in the row. Its offset is just its ordinal among the virtual
      // columns, so adding or removing such columns leaves the place of every stored column
      // unchanged.
      case DBClass::Virtual:
        c.offset = virtuals++;
        c.sizeCode = kDBSizeVirtual;
        break;
      // Objects are only counted here. Their offsets depend on slotStart, which is known once the
      // null flags have been sized.
      case DBClass::Object:
        ++objects;
        break;
      default:
        break;
    }
  }
  layout.nullStart = static_cast<int32_t>(bit);
  int32_t stored = 0;
  // Each stored column, objects included, gets one null flag in column order directly after the
  // bit columns. Virtual columns get -1, so nullBit must be tested before it is used as a
  // position.
  for (DBColumn& c : columns)
    c.nullBit = DBClassOf(c.type) == DBClass::Virtual ? -1 : layout.nullStart + stored++;
  const int64_t fixedSize = (bit + stored + 7) / 8;
  // The slots hold real pointers, so they start at the next multiple of the pointer size. A row
  // without object columns has slotStart 0 and ends with its fixed part.
  const int64_t slotStart = objects ? (fixedSize + kSlotBytes - 1) / kSlotBytes * kSlotBytes : 0;
  const int64_t rowSize = objects ? slotStart + kSlotBytes * objects : fixedSize;
  // The sums were made in 64 bits, so an oversized layout shows up here. The values already
  // narrowed to int32_t above are dropped with the local layout, and *out is not touched on
  // failure.
  if (bytes > INT32_MAX / 16 || bit > INT32_MAX / 2 || rowSize > INT32_MAX) {
    PyErr_Format(PyExc_OverflowError, kLayoutTooLarge, INT32_MAX);
    return false;
  }
  int64_t slot = slotStart;
  for (DBColumn& c : columns) {
    if (DBClassOf(c.type) != DBClass::Object) continue;
    c.offset = static_cast<int32_t>(slot);
    c.sizeCode = kDBSizeObject;
    slot += kSlotBytes;
  }
  layout.fixedSize = static_cast<int32_t>(fixedSize);
  layout.slotStart = static_cast<int32_t>(slotStart);
  layout.objectCount = objects;
  layout.rowSize = static_cast<int32_t>(rowSize);
  layout.storedCount = stored;
  layout.columns = std::move(columns);
  *out = std::move(layout);
  return true;
}

// Lays the columns out and puts them in force with the list of virtual columns (null: none); on
// failure the descriptor keeps what it had.
bool Install(DBRowDescriptor* d, std::vector<DBColumn> columns, PyObject* virtuals) {
  // Everything new is built beside the old state and swapped in at the end, which is what lets a
  // failed call leave the descriptor as it was.
  auto* layout = new DBRowLayout;
  if (!ComputeLayout(std::move(columns), layout)) {
    delete layout;
    return false;
  }
  const auto n = static_cast<Py_ssize_t>(layout->columns.size());
  Ref names = Ref::Steal(PyTuple_New(n));
  Ref index = Ref::Steal(PyDict_New());
  bool ok = names && index;
  for (Py_ssize_t i = 0; ok && i < n; ++i) {
    PyObject* name = PyCpp::FromUtf8(layout->columns[static_cast<size_t>(i)].name);
    if (!name) {
      ok = false;
      break;
    }
    // Interning may replace the object behind name, so it has to come before the tuple and the
    // dictionary take it. The tuple then owns the reference.
    PyUnicode_InternInPlace(&name);
    PyTuple_SET_ITEM(names.get(), i, name);
    Ref position = Ref::Steal(PyLong_FromSsize_t(i));
    // SetDefault keeps the first entry, so with duplicate names a lookup finds the lowest
    // position: for columns a, b, a the name a gives 0.
    ok = position && PyDict_SetDefault(index.get(), name, position.get()) != nullptr;
  }
  if (!ok) {
    delete layout;
    return false;
  }
  // No step can fail from here on. The old layout is freed, so a pointer or reference into it must
  // not be kept across a call to Install.
  delete d->layout;
  d->layout = layout;
  Py_XSETREF(d->names, names.release());
  Py_XSETREF(d->index, index.release());
  Py_XSETREF(d->virtualSpec, Py_XNewRef(virtuals));
  return true;
}

// Columns from a native list: names and types.
bool ColumnsFromCapsule(PyObject* capsule, std::vector<DBColumn>* out) {
  const auto* list =
      static_cast<const DBColumnList*>(PyCapsule_GetPointer(capsule, "DBRowDescriptor"));
  if (!list) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, kNullPointer);
    return false;
  }
  // Only name and type are taken over. Offsets, size codes and null bits are left for
  // ComputeLayout to work out.
  for (const DBColumn* c = list->begin; c != list->end; ++c) {
    DBColumn copy;
    copy.name = c->name;
    copy.type = c->type;
    out->push_back(std::move(copy));
  }
  return true;
}

// A column name as UTF-8: str, or bytes taken as UTF-8.
bool NameText(PyObject* name, std::string* out) {
  // Copied with its length, so a zero byte inside the name does not cut it short.
  if (PyBytes_Check(name)) {
    out->assign(PyBytes_AS_STRING(name), static_cast<size_t>(PyBytes_GET_SIZE(name)));
    return true;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
  if (!utf8) {
    // A str that cannot be encoded has already set its own error, which is kept. The TypeError is
    // for objects that are neither str nor bytes.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, kExpectedColumns);
    return false;
  }
  out->assign(utf8, static_cast<size_t>(size));
  return true;
}

// Reads a tuple of (name, type) tuples, the form ReduceEx writes. On failure out may hold the
// columns read so far, so the caller must discard it.
bool ColumnsFromTuple(PyObject* columnsArg, std::vector<DBColumn>* out) {
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(columnsArg); ++i) {
    PyObject* item = PyTuple_GET_ITEM(columnsArg, i);
    if (!PyTuple_Check(item)) {
      PyErr_SetString(PyExc_TypeError, kExpectedColumns);
      return false;
    }
    PyObject* name = nullptr;
    PyObject* extra = nullptr;
    int type = 0;
    DBColumn c;
    // An optional third element is accepted and ignored, so the triples that Item returns can be
    // passed back in. The parsed references are borrowed from the item.
    if (!PyArg_ParseTuple(item, "Oi|O:DBRowDescriptor", &name, &type, &extra) ||
        !NameText(name, &c.name))
      return false;
    // The range is checked before narrowing; otherwise 65538 would wrap to 2 and pass as another
    // type.
    if (type < 0 || type > UINT16_MAX) return RefuseType(type);
    c.type = static_cast<uint16_t>(type);
    out->push_back(std::move(c));
  }
  return true;
}

// An unchecked cast: the caller must already know that the object is a descriptor or an instance
// of a subclass.
DBRowDescriptor* Self(PyObject* o) {
  return reinterpret_cast<DBRowDescriptor*>(o);
}

// The columns that are not entries of the list of virtual columns.
std::vector<DBColumn> DeclaredColumns(const DBRowDescriptor* d) {
  const auto& all = d->layout->columns;
  // Relies on SetVirtual appending the listed virtual columns after all others. Columns given the
  // virtual type in the constructor are not in that list and so stay among the declared ones.
  return {all.begin(), all.end() - DBVirtualCount(d)};
}

// The columns from the columns argument, or false with the constructor's error.
bool ColumnsFromArgument(PyObject* columnsArg, std::vector<DBColumn>* columns) {
  if (PyCapsule_CheckExact(columnsArg)) return ColumnsFromCapsule(columnsArg, columns);
  if (PyTuple_Check(columnsArg)) return ColumnsFromTuple(columnsArg, columns);
  PyErr_SetString(PyExc_TypeError, kExpectedColumns);
  return false;
}

// The layout is made here, once: rows rely on it, so no later call may lay the stored columns
// out anew. A subclass's own constructor arguments after the columns are its business.
PyObject* New(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* columnsArg = nullptr;
  static const char* keywords[] = {"columns", nullptr};
  if (type == &DBRowDescriptorType) {
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:DBRowDescriptor",
                                     const_cast<char**>(keywords), &columnsArg))
      return nullptr;
  } else if (PyTuple_GET_SIZE(args) > 0) {
    // A subclass must therefore receive the columns as its first positional argument; a keyword is
    // not looked at.
    columnsArg = PyTuple_GET_ITEM(args, 0);
  } else {
    PyErr_SetString(PyExc_TypeError, kExpectedColumns);
    return nullptr;
  }
  std::vector<DBColumn> columns;
  if (!ColumnsFromArgument(columnsArg, &columns)) return nullptr;
  Ref o = Ref::Steal(type->tp_alloc(type, 0));
  if (!o) return nullptr;
  DBRowDescriptor* d = Self(o.get());
  // Install deletes the previous layout, and Dealloc does the same if Install fails, so the
  // pointer has to be null before either can run.
  d->layout = nullptr;
  if (!Install(d, std::move(columns), nullptr)) return nullptr;
  return o.release();
}

// Only the virtual list can hold arbitrary objects and so be part of a reference cycle. The names
// and the index contain nothing but strings and integers.
int Traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Self(self)->virtualSpec);
  return 0;
}

// Breaks such a cycle by dropping the virtual list. A null virtualSpec is also the normal state of
// a descriptor without one, so GetVirtual and ReduceEx handle it.
int Clear(PyObject* self) {
  Py_CLEAR(Self(self)->virtualSpec);
  return 0;
}

// Also the base step of a subclass's deallocation, which releases the type itself.
void Dealloc(PyObject* self) {
  // Untracked first, so that the collector cannot visit the object while its fields are being
  // released.
  PyObject_GC_UnTrack(self);
  DBRowDescriptor* d = Self(self);
  Clear(self);
  Py_CLEAR(d->names);
  Py_CLEAR(d->index);
  delete d->layout;
  d->layout = nullptr;
  Py_TYPE(self)->tp_free(self);
}

// Builds a new list on each call, virtual columns included, so a caller may change it without
// touching the descriptor's names.
PyObject* Keys(PyObject* self, PyObject*) {
  return PySequence_List(Self(self)->names);
}

// The dictionary returns a borrowed reference, hence the new one for the caller. A null without an
// error set means a missing name and becomes KeyError; an error from the lookup itself is passed
// on.
PyObject* Index(PyObject* self, PyObject* key) {
  if (!PyUnicode_Check(key)) {
    PyErr_SetString(PyExc_TypeError, kStringKey);
    return nullptr;
  }
  PyObject* position = PyDict_GetItemWithError(Self(self)->index, key);
  if (position) return Py_NewRef(position);
  if (!PyErr_Occurred()) PyErr_Format(PyExc_KeyError, kKeyNotFound, key);
  return nullptr;
}

// Gives the bytes of the fixed part, null flags included, and the number of object slots. The I4,
// I8, BOOL, STR example in ComputeLayout gives (13, 1).
PyObject* Size(PyObject* self, PyObject*) {
  const DBRowLayout* l = Self(self)->layout;
  return Py_BuildValue("(ii)", l->fixedSize, l->objectCount);
}

// Tells whether a native column list has the same types in the same order as the stored columns.
// Names are ignored, and the full type code is compared, not just the storage class.
PyObject* CompareDB(PyObject* self, PyObject* capsule) {
  if (!PyCapsule_CheckExact(capsule)) {
    PyErr_SetString(PyExc_TypeError, kExpectedCapsule);
    return nullptr;
  }
  const auto* list =
      static_cast<const DBColumnList*>(PyCapsule_GetPointer(capsule, "DBRowDescriptor"));
  if (!list) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, kNullPointer);
    return nullptr;
  }
  const DBRowLayout* l = Self(self)->layout;
  const std::ptrdiff_t n = list->end - list->begin;
  // The counts are tested first, so the loop never indexes past the end of the layout's columns.
  bool same = n == l->storedCount && static_cast<size_t>(n) <= l->columns.size();
  for (std::ptrdiff_t i = 0; same && i < n; ++i)
    same = list->begin[i].type == l->columns[static_cast<size_t>(i)].type;
  return PyBool_FromLong(same);
}

// Returns a copy of the list, or an empty list when there is none. Changing the result has no
// effect until it is assigned back, because the names, index and layout are rebuilt only by
// SetVirtual.
PyObject* GetVirtual(PyObject* self, void*) {
  PyObject* virtuals = Self(self)->virtualSpec;
  return virtuals ? PyList_GetSlice(virtuals, 0, PyList_GET_SIZE(virtuals)) : PyList_New(0);
}

// Replaces the earlier virtual columns instead of adding to them. A null value means the attribute
// is being deleted, which is refused like any value that is not a list.
int SetVirtual(PyObject* self, PyObject* value, void*) {
  if (!value || !PyList_Check(value)) {
    PyErr_SetString(PyExc_TypeError, kListRequired);
    return -1;
  }
  DBRowDescriptor* d = Self(self);
  // A private copy: the script's list may change afterwards.
  Ref virtuals = Ref::Steal(PyList_GetSlice(value, 0, PyList_GET_SIZE(value)));
  if (!virtuals) return -1;
  // Starting from the declared columns, in their old order, gives each stored column the same
  // offset, size code and null bit as before, so existing rows remain readable.
  std::vector<DBColumn> columns = DeclaredColumns(d);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(virtuals.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(virtuals.get(), i);
    // Only the first element is used here, as the column name. The rest of the tuple is kept in
    // the list for those who read virtualSpec.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) < 2) {
      PyErr_SetString(PyExc_TypeError, kVirtualTuples);
      return -1;
    }
    Ref name = Ref::Steal(PyObject_Str(PyTuple_GET_ITEM(item, 0)));
    DBColumn c;
    if (!name || !NameText(name.get(), &c.name)) return -1;
    c.type = DBTYPE_VIRTUAL;
    columns.push_back(std::move(c));
  }
  // An empty list is stored as null, so ReduceEx has a single test for having no state to write.
  const bool any = PyList_GET_SIZE(virtuals.get()) > 0;
  return Install(d, std::move(columns), any ? virtuals.get() : nullptr) ? 0 : -1;
}

PyObject* GetState(PyObject* self, PyObject*) {
  return GetVirtual(self, nullptr);
}

// Runs on unpickling, after the constructor has laid out the declared columns, and adds the
// virtual ones through the same checks as the attribute.
PyObject* SetState(PyObject* self, PyObject* state) {
  if (SetVirtual(self, state, nullptr) != 0) return nullptr;
  Py_RETURN_NONE;
}

// Pickles as a call of the type with its declared columns, plus the virtual list as state for
// SetState if there is one. Offsets are not written; they are computed again on loading. The
// protocol number is ignored.
PyObject* ReduceEx(PyObject* self, PyObject*) {
  DBRowDescriptor* d = Self(self);
  const std::vector<DBColumn> declared = DeclaredColumns(d);
  Ref columns = Ref::Steal(PyTuple_New(static_cast<Py_ssize_t>(declared.size())));
  if (!columns) return nullptr;
  for (size_t i = 0; i < declared.size(); ++i) {
    // The declared columns are the first entries of the full list, so the same index serves for
    // names.
    PyObject* name = PyTuple_GET_ITEM(d->names, static_cast<Py_ssize_t>(i));
    PyObject* pair = Py_BuildValue("(Oi)", name, static_cast<int>(declared[i].type));
    if (!pair) return nullptr;
    PyTuple_SET_ITEM(columns.get(), static_cast<Py_ssize_t>(i), pair);
  }
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
  if (!d->virtualSpec) return Py_BuildValue("(O(O))", type, columns.get());
  Ref virtuals = Ref::Steal(GetVirtual(self, nullptr));
  return virtuals ? Py_BuildValue("(O(O)O)", type, columns.get(), virtuals.get()) : nullptr;
}

// Counts the virtual columns too, so it can be larger than the stored count that CompareDB tests.
Py_ssize_t Length(PyObject* self) {
  return static_cast<Py_ssize_t>(Self(self)->layout->columns.size());
}

// Builds (name, type, sizeCode). For fixed-width columns the size code is the width in bytes; bit,
// virtual and object columns carry their own marker values.
PyObject* ItemTuple(const DBRowDescriptor* d, Py_ssize_t i) {
  const DBColumn& c = d->layout->columns[static_cast<size_t>(i)];
  return Py_BuildValue("(Oii)", PyTuple_GET_ITEM(d->names, i), static_cast<int>(c.type),
                       static_cast<int>(c.sizeCode));
}

PyObject* Item(PyObject* self, Py_ssize_t i) {
  // Python has already added the length to a negative index, so one that is still negative is out
  // of range. The IndexError also ends iteration, which runs through this slot.
  if (i < 0 || i >= Length(self)) {
    PyErr_Format(PyExc_IndexError, kDescriptorIndex, static_cast<int>(i));
    return nullptr;
  }
  return ItemTuple(Self(self), i);
}

PyObject* Repr(PyObject* self) {
  const DBRowDescriptor* d = Self(self);
  const Py_ssize_t n = Length(self);
  Ref items = Ref::Steal(PyList_New(n));
  if (!items) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = ItemTuple(d, i);
    // Leaving early is fine with a half-filled list, since its unset entries are null and are
    // skipped on release.
    if (!item) return nullptr;
    PyList_SET_ITEM(items.get(), i, item);
  }
  return PyUnicode_FromFormat("<DBRowDescriptor object %R %d>", items.get(),
                              static_cast<int>(d->layout->rowSize));
}

// Equality goes by the columns, not by identity. For any other type the answer is NotImplemented,
// which lets Python try the other operand.
PyObject* RichCompare(PyObject* a, PyObject* b, int op) {
  if (!DBRowDescriptorCheck(b)) Py_RETURN_NOTIMPLEMENTED;
  return DBCompareResult(a, b, op, DBSameColumns(*Self(a)->layout, *Self(b)->layout));
}

PyMethodDef s_methods[] = {
    {"Keys", Keys, METH_NOARGS, "keys"},
    {"Index", Index, METH_O, "index of a given key"},
    {"Size", Size, METH_NOARGS, "size of the data and number of extra columns"},
    {"CompareDB", CompareDB, METH_O, "for database internal use"},
    {"__reduce_ex__", ReduceEx, METH_O, "pickling support"},
    {"__getstate__", GetState, METH_NOARGS, "pickling support"},
    {"__setstate__", SetState, METH_O, "pickling support"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef s_getset[] = {
    {"virtual", GetVirtual, SetVirtual, "extra virtual columns at the end", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Starts from a zeroed struct, so the sequence slots not set here stay null and the descriptor
// offers only length and item access.
PySequenceMethods MakeSequence() {
  PySequenceMethods m{};
  m.sq_length = Length;
  m.sq_item = Item;
  return m;
}
PySequenceMethods s_sequence = MakeSequence();

PyTypeObject MakeType() {
  PyTypeObject t = PyCpp::StaticType();
  t.tp_name = "vell.DBRowDescriptor";
  t.tp_basicsize = sizeof(DBRowDescriptor);
  t.tp_dealloc = Dealloc;
  t.tp_repr = Repr;
  t.tp_as_sequence = &s_sequence;
  // Has to be set along with tp_richcompare: a type that defines comparison without a hash becomes
  // unhashable.
  t.tp_hash = DBIdentityHash;
  // The garbage collection flag requires tp_traverse and an untracking deallocator, so these must
  // be changed together.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  t.tp_doc = "Describes the columns of database rows and their layout.";
  t.tp_traverse = Traverse;
  t.tp_clear = Clear;
  t.tp_richcompare = RichCompare;
  t.tp_methods = s_methods;
  t.tp_getset = s_getset;
  t.tp_new = New;
  return t;
}

}  // namespace

PyTypeObject DBRowDescriptorType = MakeType();

DBClass DBClassOf(uint16_t type) {
  // Only the low byte picks the class, so 0x0102 is stored like 0x02, while the column keeps its
  // full type code for comparison and pickling.
  return kClassByLowByte[type & 0xFF];
}

// Hashes the low 32 bits of the address as a signed number, computing 16807 * a modulo 2147483647
// without large products, as 127773 * 16807 + 2836 = 2147483647. For a = 127774 it gives 16807 -
// 2836 = 13971.
Py_hash_t DBIdentityHash(PyObject* o) {
  const auto a = static_cast<int64_t>(static_cast<int32_t>(reinterpret_cast<uintptr_t>(o)));
  int64_t h = 16807 * (a % 127773) - 2836 * (a / 127773);
  // Brings the result to zero or above, so it can never be -1, which Python reserves for a failed
  // hash.
  if (h < 0) h += INT32_MAX;
  return static_cast<Py_hash_t>(h);
}

// Equal objects satisfy ==, <= and >=. Unequal ones are ordered by address, so the order is
// consistent within a run but says nothing about their contents.
PyObject* DBCompareResult(PyObject* a, PyObject* b, int op, bool equal) {
  const int order = equal ? 0 : (a < b ? -1 : 1);
  Py_RETURN_RICHCOMPARE(order, 0, op);
}

// The null bits are not compared, because they follow from the types and their order, which are.
bool DBSameColumns(const DBRowLayout& a, const DBRowLayout& b) {
  if (a.columns.size() != b.columns.size()) return false;
  for (size_t i = 0; i < a.columns.size(); ++i) {
    const DBColumn& x = a.columns[i];
    const DBColumn& y = b.columns[i];
    if (x.name != y.name || x.offset != y.offset || x.type != y.type || x.sizeCode != y.sizeCode)
      return false;
  }
  return true;
}

// Must succeed before the first descriptor is created, since it fills in the slots the type
// inherits. On false the Python error is set.
bool DBRowDescriptorTypeReady() {
  return PyType_Ready(&DBRowDescriptorType) == 0;
}
