// Structure-list conversion: each field kind is one row of a table (bytes per component, to
// Python, from Python); elements are walked through their definition in place. Every access
// to element bytes goes through memcpy: fields need not be aligned.
#include "python/VellStructureConversion.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "PyCpp.h"
#include "VellHalfFloat.h"
#include "VellSharedString.h"
#include "python/VellPythonObject.h"

namespace {

// Shared by every failure in VellStructureList_StructurePyObject, whichever field or component
// caused it.
constexpr char kCannotConvertToPython[] = "unable to convert structure list to python";
// The largest finite float, held as a double so that a value can be tested before it is narrowed.
constexpr double kFloat32Max = 3.4028234663852886e38;

// Throwing lets the nested converters give up from any depth without passing a result back.
// VellStructureList_ConvertOrRaise turns the exception into a Python TypeError; other callers have
// to catch it themselves.
[[noreturn]] void Refuse(const char* text) {
  PyErr_Clear();  // the refusal's text replaces whatever Python reported
  throw std::runtime_error(text);
}

template <class T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// T is deduced from v, so the argument's type decides how many bytes are written. The integer
// converters cast before the call for this reason: an int64_t passed on unchanged would write 8
// bytes, over whatever follows a narrower component.
template <class T>
void Store(char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// ---- from Python --------------------------------------------------------------------------

// Python's conversion to a 32-bit integer (signed or unsigned); the kind's range is checked
// after it. PyLong_AsLongLong is 64 bits, so the 32-bit limits are checked here.
int64_t Integer(PyObject* value, bool isUnsigned, int64_t low, int64_t high) {
  // A result of -1 is both a legal value and Python's error mark, so only a pending exception
  // tells them apart. An int beyond 64 bits also ends here, as "cannot convert".
  const long long v = PyLong_AsLongLong(value);
  if (v == -1 && PyErr_Occurred()) Refuse(kStructureCannotConvert);
  // The two refusals differ by how far off the value is. For an unsigned 8-bit field, 4294967296
  // fails here as not convertible, while 300 passes here and fails the next check as out of range.
  if (isUnsigned ? (v < 0 || v > UINT32_MAX) : (v < INT32_MIN || v > INT32_MAX))
    Refuse(kStructureCannotConvert);
  if (v < low || v > high) Refuse(kStructureOutOfRange);
  return v;
}

// Returns whatever Python can turn into a double, ints included. As with integers, -1.0 is a
// failure only when an exception is pending.
double Number(PyObject* value) {
  const double d = PyFloat_AsDouble(value);
  if (d == -1.0 && PyErr_Occurred()) Refuse(kStructureCannotConvert);
  return d;
}

// A float component: beyond float's range is refused (the cast would be undefined).
float Float32Of(PyObject* value) {
  // The range test needs the full double, since narrowing first would lose the value to be tested.
  // An infinity is above the limit too and is refused, unlike in Float16From.
  const double d = Number(value);
  if (std::fabs(d) > kFloat32Max) Refuse(kStructureOutOfRange);  // NaN passes
  return static_cast<float>(d);
}

// The range follows the field's sign, but the stored byte is the same either way: -1 passes the
// signed check and is stored as 255, which Int8To loads as int8_t and returns as -1.
void Int8From(PyObject* v, char* p, bool u) {
  Store(p, static_cast<uint8_t>(u ? Integer(v, u, 0, 255) : Integer(v, u, -128, 127)));
}
void Int16From(PyObject* v, char* p, bool u) {
  Store(p, static_cast<uint16_t>(u ? Integer(v, u, 0, 65535) : Integer(v, u, -32768, 32767)));
}
// These limits span both the signed and the unsigned range, so the second check in Integer cannot
// fail here. Its first check, which depends on the sign flag, does the work.
void Int32From(PyObject* v, char* p, bool u) {
  Store(p, static_cast<uint32_t>(Integer(v, u, INT32_MIN, UINT32_MAX)));
}
// Size alone is no reason for refusal here; only a value that Python cannot turn into a number is
// refused.
void Float16From(PyObject* v, char* p, bool) {
  const double d = Number(v);
  // Beyond float's range is infinite here: the 16-bit special value with its sign.
  const float f = std::fabs(d) > kFloat32Max ? std::copysign(INFINITY, static_cast<float>(d))
                                             : static_cast<float>(d);
  Store(p, VellFloat32To16(f));
}
void Float32From(PyObject* v, char* p, bool) {
  Store(p, Float32Of(v));
}
// Takes str only, not bytes. A str with lone surrogates has no strict UTF-8 form, so the encoding
// returns null and it is refused.
void SharedStringFrom(PyObject* v, char* p, bool) {
  if (!PyUnicode_Check(v)) Refuse(kStructureCannotConvert);
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(v, &size);
  // A text with a NUL would be cut short in the pool.
  if (!text || std::strlen(text) != static_cast<size_t>(size)) Refuse(kStructureCannotConvert);
  // The element receives the pooled string's handle, not its characters; text belongs to the
  // Python object and is needed only until the handle is made.
  Store(p, VellSharedStringT<char>(text));
}
void MatrixRowFrom(PyObject* v, char* p, bool) {
  // (Refusals of the component itself, "expected a tuple of floats" and "expected a boolean"
  // below, reach Python as the element's refusal.)
  if (!PyTuple_Check(v) || PyTuple_GET_SIZE(v) < 4) Refuse(kStructureCannotConvert);
  // The row is gathered here and copied once all four floats have converted, so a refused float
  // leaves the element's row as it was. Items after the fourth are ignored.
  float row[4];
  for (Py_ssize_t i = 0; i < 4; ++i) row[i] = Float32Of(PyTuple_GET_ITEM(v, i));
  std::memcpy(p, row, sizeof row);
}
void BoolFrom(PyObject* v, char* p, bool) {
  // Compares identity with the two singletons, so 1, 0 and other truthy objects are refused.
  if (v != Py_True && v != Py_False) Refuse(kStructureCannotConvert);
  Store(p, static_cast<uint8_t>(v == Py_True));
}

// ---- to Python ----------------------------------------------------------------------------

PyObject* Int8To(const char* p, bool u) {
  // The sign flag decides how the same byte reads: 0xFF gives 255 when unsigned and -1 when
  // signed.
  return u ? PyLong_FromLong(Load<uint8_t>(p)) : PyLong_FromLong(Load<int8_t>(p));
}
PyObject* Int16To(const char* p, bool u) {
  return u ? PyLong_FromLong(Load<uint16_t>(p)) : PyLong_FromLong(Load<int16_t>(p));
}
PyObject* Int32To(const char* p, bool u) {
  // The unsigned case needs its own call because long has 32 bits on some platforms, where
  // 4294967295 would turn negative.
  return u ? PyLong_FromUnsignedLong(Load<uint32_t>(p)) : PyLong_FromLong(Load<int32_t>(p));
}
PyObject* Float16To(const char* p, bool) {
  return PyFloat_FromDouble(VellFloat16To32(Load<uint16_t>(p)));
}
PyObject* Float32To(const char* p, bool) {
  return PyFloat_FromDouble(Load<float>(p));
}
PyObject* SharedStringTo(const char* p, bool) {
  const auto s = Load<VellSharedStringT<char>>(p);
  const std::string_view text = s.view();
  // With surrogateescape, bytes that are not valid UTF-8 become lone surrogates instead of making
  // the whole element fail.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
}
PyObject* MatrixRowTo(const char* p, bool) {
  float row[4];
  std::memcpy(row, p, sizeof row);
  return Py_BuildValue("(dddd)", static_cast<double>(row[0]), static_cast<double>(row[1]),
                       static_cast<double>(row[2]), static_cast<double>(row[3]));
}
// Loaded as a byte because a bool holding anything but 0 or 1 is undefined to read. Any nonzero
// byte gives True.
PyObject* BoolTo(const char* p, bool) {
  return PyBool_FromLong(Load<uint8_t>(p) != 0);
}

// One row per StructureFieldKind, in its order. valueType/valueSize: the member value type
// that converts the field's chooser values (size per component; 0 = a fixed size).
struct Kind {
  // Reports failure by throwing through Refuse, whereas toPython returns null.
  void (*fromPython)(PyObject* value, char* component, bool isUnsigned);
  PyObject* (*toPython)(const char* component, bool isUnsigned);
  int32_t chooserType;
  uint32_t chooserSize;
};
// Indexed by the kind bits of a field's type code, so a row moved out of the enum's order would
// convert fields as the wrong type. FieldUsable checks the code before the two field converters
// index it.
const Kind kKinds[8] = {
    {Int8From, Int8To, Ve::VarUInt8, 1},
    {Int16From, Int16To, Ve::VarInt16, 2},
    {Int32From, Int32To, Ve::VarInt, 4},        // several components: VarFloatArray
    {Float16From, Float16To, Ve::VarInt16, 2},  // the stored 16 bits
    {Float32From, Float32To, Ve::VarFloat, 4},
    // A chooser value read as a pooled-string pointer would be any address: its number instead.
    {SharedStringFrom, SharedStringTo, Ve::VarInt64, 8},
    {MatrixRowFrom, MatrixRowTo, Ve::VarFloatVector, 0},  // 64 bytes, as a matrix
    {BoolFrom, BoolTo, Ve::VarBool, 1},
};

// The field's extent fits the element and its code means something.
bool FieldUsable(const StructureFieldDescriptor& f, uint32_t elementSize) {
  // Has to come first, because the code is used below as an index into the size table.
  if (!StructureFieldCodeValid(f.typeCode)) return false;
  const uint64_t size = uint64_t{kStructureComponentSize[f.typeCode & kStructureFieldKindMask]} *
                        StructureFieldComponents(f.typeCode);
  // The sum is taken in 64 bits so that a large offset cannot wrap round to a small one. Four
  // 4-byte components at offset 12 end at 28, so they fit an element of 28 bytes but not one of
  // 24.
  return uint64_t{f.offset} + size <= elementSize;
}

// A list without a definition counts as having zero fields, which both directions treat as an
// empty tuple.
int32_t FieldsOf(IVellStructureList* list, const StructureFieldDescriptor*& table) {
  table = list->GetStructureDefinition();
  return table ? StructureFieldCount(table) : 0;
}

// Returns a new reference, or null. Null may come without a Python exception, as for an unusable
// field, so the caller has to supply one.
PyObject* FieldToPython(const StructureFieldDescriptor& f, const char* element,
                        uint32_t elementSize) {
  if (!FieldUsable(f, elementSize)) return nullptr;
  const Kind& kind = kKinds[f.typeCode & kStructureFieldKindMask];
  const bool isUnsigned = f.typeCode & StructureFieldUnsigned;
  const uint32_t size = kStructureComponentSize[f.typeCode & kStructureFieldKindMask];
  const char* first = element + f.offset;
  const uint32_t components = StructureFieldComponents(f.typeCode);
  // A single component is returned bare, not as a tuple of one; FieldFromPython expects the same
  // shape.
  if (components == 1) return kind.toPython(first, isUnsigned);
  PyObject* tuple = PyTuple_New(components);
  if (!tuple) return nullptr;
  for (uint32_t j = 0; j < components; ++j) {
    // Components lie side by side: the third of a 2-byte kind at offset 8 is read from 8 + 2 * 2 =
    // 12.
    PyObject* item = kind.toPython(first + j * size, isUnsigned);
    if (!item) {
      Py_DECREF(tuple);
      return nullptr;
    }
    // The tuple takes over the reference to item, so item must not be released afterwards.
    PyTuple_SET_ITEM(tuple, j, item);
  }
  return tuple;
}

void FieldFromPython(const StructureFieldDescriptor& f, PyObject* value, char* element,
                     uint32_t elementSize) {
  if (!FieldUsable(f, elementSize)) Refuse(kStructureCannotConvert);
  const Kind& kind = kKinds[f.typeCode & kStructureFieldKindMask];
  const bool isUnsigned = f.typeCode & StructureFieldUnsigned;
  const uint32_t size = kStructureComponentSize[f.typeCode & kStructureFieldKindMask];
  char* first = element + f.offset;
  const uint32_t components = StructureFieldComponents(f.typeCode);
  if (components == 1) return kind.fromPython(value, first, isUnsigned);
  if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != components)
    Refuse(kStructureCannotConvert);
  // Components are written as they convert, so a refusal at the third leaves the first two already
  // changed.
  for (uint32_t j = 0; j < components; ++j)
    kind.fromPython(PyTuple_GET_ITEM(value, j), first + j * size, isUnsigned);
}

PyObject* ChoosersOf(const StructureFieldDescriptor& f) {
  if (!f.choosers) Py_RETURN_NONE;
  const Kind& kind = kKinds[f.typeCode & kStructureFieldKindMask];
  const uint32_t components = StructureFieldComponents(f.typeCode);
  // A made-up member entry lets the chooser values go through the same handlers as ordinary
  // members, by way of VellConvertValueToPython.
  Ve::VarEntry entry{};
  entry.name = f.name;
  entry.type = kind.chooserType;
  entry.size = kind.chooserSize * components;
  if (StructureFieldKindOf(f.typeCode) == StructureFieldKind::Int32 && components > 1)
    entry.type = Ve::VarFloatArray;
  // The matrix id makes the vector handler return nested tuples, and 64 bytes give it 16 floats,
  // so four rows of four. The table's size of 0 would give it none.
  if (StructureFieldKindOf(f.typeCode) == StructureFieldKind::MatrixRow) {
    entry.size = 64;
    entry.iid = &VellMatrixIID;
  }
  PyCpp::Ref list = PyCpp::Ref::Steal(PyList_New(0));
  if (!list) return nullptr;
  // The chooser array has no count; an entry with a null name ends it.
  for (const Ve::VarChooser* c = f.choosers; c->name; ++c) {
    // The handler reads entry.size bytes: the 8-byte value, zero-padded.
    alignas(16) unsigned char value[256] = {};
    std::memcpy(value, &c->value, sizeof c->value);
    PyCpp::Ref converted = PyCpp::Ref::Steal(VellConvertValueToPython(&entry, value));
    if (!converted) return nullptr;
    // "O" adds its own reference, so converted still releases the one it holds.
    PyCpp::Ref item = PyCpp::Ref::Steal(
        Py_BuildValue("[sOs]", c->name, converted.get(), c->description ? c->description : ""));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace

PyObject* VellStructureList_StructurePyObject(IVellStructureList* list, const void* element) {
  const StructureFieldDescriptor* table = nullptr;
  const int32_t fields = FieldsOf(list, table);
  const auto* bytes = static_cast<const char*>(element);
  const auto elementSize = static_cast<uint32_t>(list->GetElementSize());
  PyObject* result = nullptr;
  // A structure of one field is its bare value. With several fields the result is a tuple in
  // definition order.
  if (fields == 1) {
    result = FieldToPython(table[0], bytes, elementSize);
  } else if ((result = PyTuple_New(fields))) {
    for (int32_t i = 0; i < fields; ++i) {
      PyObject* field = FieldToPython(table[i], bytes, elementSize);
      if (!field) {
        // Drops the partly filled tuple and leaves result null, which leads to the common error
        // below.
        Py_CLEAR(result);
        break;
      }
      PyTuple_SET_ITEM(result, i, field);
    }
  }
  if (!result) {
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, kCannotConvertToPython);
  }
  return result;
}

// Throws on refusal, and fields before the refused one keep their new values. A caller that needs
// all or nothing has to convert into a scratch element.
void VellStructureList_PyObjectToStructure(IVellStructureList* list, PyObject* value,
                                           void* element) {
  const StructureFieldDescriptor* table = nullptr;
  const int32_t fields = FieldsOf(list, table);
  auto* bytes = static_cast<char*>(element);
  const auto elementSize = static_cast<uint32_t>(list->GetElementSize());
  if (fields == 1) return FieldFromPython(table[0], value, bytes, elementSize);
  // The length must match exactly and a list is not accepted. With no definition, only an empty
  // tuple passes.
  if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != fields) Refuse(kStructureCannotConvert);
  for (int32_t i = 0; i < fields; ++i)
    FieldFromPython(table[i], PyTuple_GET_ITEM(value, i), bytes, elementSize);
}

bool VellStructureList_ConvertOrRaise(IVellStructureList* list, PyObject* value, void* element) {
  try {
    VellStructureList_PyObjectToStructure(list, value, element);
    return true;
  } catch (const std::runtime_error& refusal) {
    // The text goes in as an argument, so a percent sign in it is not read as a format.
    PyErr_Format(PyExc_TypeError, "%s", refusal.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
  return false;
}

PyObject* VellStructureList_PyGetStructureDefinition(IVellStructureList* list) {
  const StructureFieldDescriptor* table = nullptr;
  const int32_t fields = FieldsOf(list, table);
  PyCpp::Ref result = PyCpp::Ref::Steal(PyTuple_New(fields));
  if (!result) return nullptr;
  for (int32_t i = 0; i < fields; ++i) {
    const StructureFieldDescriptor& f = table[i];
    PyCpp::Ref choosers = PyCpp::Ref::Steal(ChoosersOf(f));
    if (!choosers) return nullptr;
    // "k" reads an unsigned long from the variable arguments, so both casts are needed to pass the
    // right width.
    PyObject* entry = Py_BuildValue("(skkO)", f.name, static_cast<unsigned long>(f.typeCode),
                                    static_cast<unsigned long>(f.offset), choosers.get());
    if (!entry) return nullptr;
    PyTuple_SET_ITEM(result.get(), i, entry);
  }
  return result.release();
}
