// The handler of each member value type code (compare, from Python, to Python, copy). The
// table is data: one row per code, built once.
#include <cmath>
#include <cstring>
#include <string>

#include "IVellClasses.h"
#include "PyCpp.h"
#include "VellSharedString.h"
#include "VellWeakRef.h"
#include "ZORMemory.h"
#include "python/VellPyErrors.h"
#include "python/VellPyExtract.h"
#include "python/VellPyLog.h"
#include "python/VellPythonObject.h"
#include "python/VellScriptCallback.h"
#include "python/VellVarHandler.h"
#include "python/VellBindingInternal.h"

namespace {

using Ve::VarEntry;

// Null until VellSetCopierCopyTo is called. Until then EmbeddedCopy refuses, and so does
// ObjectRefCopy for a source that is not null.
VellCopierCopyToFunction s_copierCopyTo = nullptr;
// Null until VellSetContainerCount is called; embedded objects compare as unequal until then.
VellContainerCountFunction s_containerCount = nullptr;

constexpr const char* kSourceFile = "VellVariable";
constexpr const char* kWrongInterfaceText = "value lacks the correct interface";

// Reads the member's address as a T without any check, so the table row has to pair each code with
// the type really stored there.
template <typename T>
const T& As(const void* var) {
  return *static_cast<const T*>(var);
}
template <typename T>
T& As(void* var) {
  return *static_cast<T*>(var);
}

// ---- shared pieces ----------------------------------------------------------------------

bool NeverEqual(const VarEntry*, const void*, const void*) {
  // Even a member compared with itself counts as different, so callers must not take false as
  // proof of a change.
  return false;
}

template <typename T>
bool EqualValues(const VarEntry*, const void* a, const void* b) {
  return As<T>(a) == As<T>(b);
}

// Uses T's own assignment, so strings and shared handles copy by their own rules. The destination
// must already hold a constructed T.
template <typename T>
bool PlainCopy(const VarEntry*, void* dst, const void* src, ICopier*) {
  As<T>(dst) = As<T>(src);
  return true;
}

bool CopyBytes(const VarEntry* e, void* dst, const void* src, ICopier*) {
  // The entry's size is in bytes, and memmove allows the two ranges to overlap.
  std::memmove(dst, src, e->size);
  return true;
}

bool RefuseCopy(const VarEntry*, void*, const void*, ICopier*) {
  // Only logs: no Python exception is set and the destination is left as it was.
  VellPyLogError("Cannot copy variable type");
  return false;
}

// Logs without raising. VellBinding::StoreValue sees the false result and adds the generic type
// error.
bool RefuseFromPython(const VarEntry*, void*, PyObject*) {
  VellPyLogError("Error converting type from vell from python.");
  return false;
}

bool RefuseToPython(const VarEntry*, const void*, PyObject** out) {
  *out = nullptr;
  static constexpr const char* kText = "Error converting type from vell to python.";
  VellPyLogError("%s", kText);
  PyErr_SetString(PyExc_TypeError, kText);
  return false;
}

// Fits a Python call to the handler's contract: out takes over the new reference, and a null value
// reports failure while leaving Python's own exception pending.
bool Result(PyObject* value, PyObject** out) {
  *out = value;
  return value != nullptr;
}

// ---- code 0: none -----------------------------------------------------------------------

bool NoneFromPython(const VarEntry*, void*, PyObject*) {
  return false;
}
bool NoneToPython(const VarEntry*, const void*, PyObject** out) {
  return Result(Py_NewRef(Py_None), out);
}

// ---- numbers ----------------------------------------------------------------------------

bool IntFromPython(const VarEntry* e, void* var, PyObject* value) {
  // On failure, an int such as 3000000000 gets an OverflowError here. Other values return false,
  // and StoreValue raises the type error if none is pending.
  if (VellExtractInt(value, As<int32_t>(var))) return true;
  if (PyLong_Check(value))  // an int that does not fit 32 bits
    VellRaiseMemberTypeError(e->name, e->type, value, PyExc_OverflowError);
  return false;
}
bool IntToPython(const VarEntry*, const void* var, PyObject** out) {
  return Result(PyLong_FromLong(As<int32_t>(var)), out);
}

// Float members count as equal when the difference, rounded to single precision, is below 1e-6.
bool FloatsEqual(float a, float b) {
  // The tolerance is absolute. Near 1.0 a few neighbouring floats count as equal, but near 1000.0
  // even adjacent floats differ by about 6e-5 and do not. NaN equals nothing, and an infinity is
  // unequal to itself because the difference is NaN.
  return std::fabs(static_cast<float>(static_cast<double>(a) - static_cast<double>(b))) < 1e-6f;
}
bool FloatCompare(const VarEntry*, const void* a, const void* b) {
  return FloatsEqual(As<float>(a), As<float>(b));
}
bool FloatFromPython(const VarEntry* e, void* var, PyObject* value) {
  if (VellExtractFloat(value, As<float>(var))) return true;
  double number;  // a number that is refused is one beyond float's range
  // The second extraction only picks the error: 1e39 reads as a double and so raises an
  // OverflowError, while a text fails both and is left to the generic type error.
  if (VellExtractDouble(value, number))
    VellRaiseMemberTypeError(e->name, e->type, value, PyExc_OverflowError);
  return false;
}
bool FloatToPython(const VarEntry*, const void* var, PyObject** out) {
  return Result(PyFloat_FromDouble(As<float>(var)), out);
}

// An absolute tolerance as for floats, but tighter; NaN and infinities are unequal to themselves
// here too.
bool DoubleCompare(const VarEntry*, const void* a, const void* b) {
  return std::fabs(As<double>(a) - As<double>(b)) < 1e-12;
}
bool DoubleFromPython(const VarEntry*, void* var, PyObject* value) {
  return VellExtractDouble(value, As<double>(var));
}
bool DoubleToPython(const VarEntry*, const void* var, PyObject** out) {
  return Result(PyFloat_FromDouble(As<double>(var)), out);
}

// Compares the raw byte, so two bytes that are both nonzero but differ count as unequal.
bool BoolCompare(const VarEntry*, const void* a, const void* b) {
  return std::memcmp(a, b, 1) == 0;
}
bool BoolFromPython(const VarEntry*, void* var, PyObject* value) {
  return VellExtractBool(value, As<bool>(var));
}
bool BoolToPython(const VarEntry*, const void* var, PyObject** out) {
  return Result(PyBool_FromLong(As<bool>(var)), out);
}

bool Int64FromPython(const VarEntry* e, void* var, PyObject* value) {
  if (!PyLong_Check(value)) return false;
  int overflow = 0;
  // An int outside 64 bits, such as 2 to the power 63, sets overflow without raising, which is why
  // the exception is raised by hand below.
  const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow) {
    VellRaiseMemberTypeError(e->name, e->type, value, PyExc_OverflowError);
    return false;
  }
  // -1 is a legal value too, so it counts as a failure only with an exception pending.
  if (v == -1 && PyErr_Occurred()) return false;
  As<int64_t>(var) = v;
  return true;
}
bool Int64ToPython(const VarEntry*, const void* var, PyObject** out) {
  return Result(PyLong_FromLongLong(As<int64_t>(var)), out);
}

// Codes 31 and 32: any int (bool too), its low bits stored without a range check.
template <typename T>
bool LowBitsFromPython(const VarEntry*, void* var, PyObject* value) {
  if (!PyLong_Check(value)) return false;
  // The mask keeps the low 64 bits and the copy below keeps the low bytes of those: for one byte,
  // 300 is stored as 44 and -1 as 255.
  const unsigned long long bits = PyLong_AsUnsignedLongLongMask(value);
  if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  std::memcpy(var, &bits, sizeof(T));  // little-endian: the low bytes
  return true;
}
// Reads the member as unsigned whatever was written, so -1 stored in a 16-bit member comes back as
// 65535.
template <typename T>
bool UnsignedToPython(const VarEntry*, const void* var, PyObject** out) {
  T v;
  std::memcpy(&v, var, sizeof v);
  return Result(PyLong_FromUnsignedLong(v), out);
}

// ---- objects ----------------------------------------------------------------------------

IRoot* EmbeddedObject(const void* var) {
  // The member is the object itself, not a pointer to it, so its address is used directly. The
  // cast drops const because the calls that take the object want a plain IRoot pointer.
  return const_cast<IRoot*>(static_cast<const IRoot*>(var));
}

bool EmbeddedCompare(const VarEntry*, const void* a, const void* b) {
  if (!s_containerCount) return false;
  int64_t countA = 0, countB = 0;
  const int32_t kindA = s_containerCount(EmbeddedObject(a), &countA);
  const int32_t kindB = s_containerCount(EmbeddedObject(b), &countB);
  // Equal means that both are containers of the same nonzero kind and both are empty. Containers
  // with anything in them compare as unequal even when their contents match.
  return kindA != 0 && kindA == kindB && countA == 0 && countB == 0;
}

// The pointer returned is borrowed from the wrapper and not locked; a caller that keeps it must
// take its own lock. A wrapper whose object is gone raises the same error as a value of the wrong
// type.
IRoot* UnwrapOrRaise(PyObject* value, const char* text) {
  IRoot* object = VellIsWrapper(value) ? reinterpret_cast<VellPythonObject*>(value)->mObj : nullptr;
  if (!object) PyErr_SetString(PyExc_TypeError, text);
  return object;
}

bool EmbeddedFromPython(const VarEntry*, void* var, PyObject* value) {
  IRoot* source = UnwrapOrRaise(value, "Value ain't IRoot object");
  if (!source) return false;
  // The destination starts out as the member's own object, so the call is given an existing target
  // rather than a null one.
  IRoot* destination = EmbeddedObject(var);
  // Without the class registry this fails with no exception set, and StoreValue supplies the
  // generic one.
  return VeClasses &&
         VeClasses->CopyObject(source, &destination, nullptr, nullptr, nullptr, nullptr);
}

bool EmbeddedToPython(const VarEntry*, const void* var, PyObject** out) {
  return Result(VellWrapObjectForPython(EmbeddedObject(var)), out);
}

bool EmbeddedCopy(const VarEntry*, void* dst, const void* src, ICopier* copier) {
  if (!s_copierCopyTo || !copier) return RefuseCopy(nullptr, dst, src, copier);
  // Set to the member's object before the call; ObjectRefCopy passes a null pointer instead and
  // gets a new object back.
  IRoot* destination = EmbeddedObject(dst);
  return s_copierCopyTo(copier, EmbeddedObject(src), &destination);
}

// The interface the entry asks for, queried with flags 0 (a miss is logged by the registry).
bool QueryEntryInterface(const VarEntry* e, IRoot* object, void** out) {
  // An entry without an interface id asks for plain IRoot.
  return object->QueryInterface(e->iid ? *e->iid : IRoot::IID(), out, 0);
}

bool ObjectRefFromPython(const VarEntry* e, void* var, PyObject* value) {
  IRoot*& slot = As<IRoot*>(var);
  if (value == Py_None) {
    // The slot is emptied before Unlock, so code that runs while the old object is released cannot
    // find it through this member.
    if (IRoot* old = std::exchange(slot, nullptr)) old->Unlock();
    return true;
  }
  IRoot* object = UnwrapOrRaise(value, "Value ain't IRoot object");
  if (!object) return false;
  IRoot* stored = object;
  // Either branch leaves stored with one lock, which the slot then owns: the query's lock here, an
  // explicit one in the other case.
  if (e->iid) {
    void* found = nullptr;
    if (!object->QueryInterface(*e->iid, &found, 0)) {
      PyErr_SetString(PyExc_TypeError, kWrongInterfaceText);
      return false;
    }
    stored = static_cast<IRoot*>(found);  // holds the query's lock
  } else {
    stored->Lock();
  }
  // The new object is locked before the old one is let go, so assigning the object already held
  // does not release it in between.
  if (IRoot* old = std::exchange(slot, stored)) old->Unlock();
  return true;
}

bool ObjectRefToPython(const VarEntry*, const void* var, PyObject** out) {
  IRoot* object = As<IRoot*>(var);
  return Result(object ? VellWrapObjectForPython(object) : Py_NewRef(Py_None), out);
}

// The destination gets a copy of the source object, not a second reference to it. On failure the
// member ends up null rather than keeping its old object, and a null source succeeds and gives
// null.
bool ObjectRefCopy(const VarEntry* e, void* dst, const void* src, ICopier* copier) {
  IRoot*& slot = As<IRoot*>(dst);
  IRoot* old = std::exchange(slot, nullptr);
  IRoot* source = As<IRoot*>(src);
  bool ok = true;
  if (source) {
    IRoot* copy = nullptr;
    if (!s_copierCopyTo || !copier) {
      ok = RefuseCopy(e, dst, src, copier);
    } else if (!s_copierCopyTo(copier, source, &copy) || !copy) {
      ok = false;
    } else {
      void* found = nullptr;
      // The query takes the lock that the slot will own, so the copier's own lock on copy can be
      // dropped below.
      ok = QueryEntryInterface(e, copy, &found);
      slot = ok ? static_cast<IRoot*>(found) : nullptr;
    }
    // Also runs when the copier failed but still handed an object back, which would otherwise
    // leak.
    if (copy) copy->Unlock();
  }
  // Released last, when the slot already has its final value.
  if (old) old->Unlock();
  return ok;
}

// Code 10: taken literally it would treat the member's own bytes as a Python object; no class
// declares it, so its conversions are refused instead.
bool PyKindCompare(const VarEntry*, const void* a, const void* b) {
  return As<void*>(a) == As<void*>(b);
}

bool PyObjectFromPython(const VarEntry*, void* var, PyObject* value) {
  PyObject*& slot = As<PyObject*>(var);
  PyObject* old = slot;
  // The new reference is taken before the old one is dropped, which keeps the object alive when
  // the same one is assigned again. Dropping a reference can run Python code, and by then the slot
  // is already valid.
  slot = Py_NewRef(value);
  Py_XDECREF(old);
  return true;
}
bool PyObjectToPython(const VarEntry*, const void* var, PyObject** out) {
  PyObject* object = As<PyObject*>(var);
  return Result(Py_NewRef(object ? object : Py_None), out);
}
// Copies the reference, not the object: both members then share one Python object, each with its
// own count. Null is copied as null.
bool PyObjectCopy(const VarEntry*, void* dst, const void* src, ICopier*) {
  PyObject* source = As<PyObject*>(src);
  Py_XINCREF(source);
  PyObject* old = std::exchange(As<PyObject*>(dst), source);
  Py_XDECREF(old);
  return true;
}

// ---- texts ------------------------------------------------------------------------------

template <typename C>
bool TextsEqual(const C* a, const C* b) {
  // The same pointer covers two nulls as well. A single null is unequal to any text, the empty one
  // included.
  if (a == b) return true;
  if (!a || !b) return false;
  // The choice is made at compile time because each function accepts only its own character type.
  if constexpr (sizeof(C) == 1)
    return std::strcmp(a, b) == 0;
  else
    return std::wcscmp(a, b) == 0;
}

bool FixedCompare(const VarEntry* e, const void* a, const void* b) {
  // The bound covers an array filled to the end without a terminator. Bytes after a terminator are
  // not compared.
  return std::strncmp(static_cast<const char*>(a), static_cast<const char*>(b), e->size) == 0;
}

// Text (str, or bytes taken as UTF-8) shorter than the array, so the terminator fits.
bool FixedFromPython(const VarEntry* e, void* var, PyObject* value) {
  std::string text;
  if (!VellExtractString(value, text)) return false;
  // Counts UTF-8 bytes, not characters: an array of 32 takes at most 31 bytes, which is 15
  // characters of two bytes each.
  if (text.size() >= e->size) {
    PyErr_SetString(PyExc_OverflowError, "String is too large");
    return false;
  }
  // The added 1 copies the terminator. Array bytes after it keep their old content.
  std::memcpy(var, text.c_str(), text.size() + 1);
  return true;
}

bool FixedToPython(const VarEntry* e, const void* var, PyObject** out) {
  const char* text = static_cast<const char*>(var);
  // The length is bounded by the array, so a text without a terminator does not read past the
  // member.
  return Result(PyCpp::FromUtf8(std::string_view(text, strnlen(text, e->size))), out);
}

// ---- heap texts (codes 8, 12: narrow; 13, 14: wide) ------------------------------------

char* DupText(const char* text, const char* tag) {
  // The overloads for char and wchar_t let the templates below serve both widths with one body.
  return ZORStrDupWithTracking(text, tag, kSourceFile, __LINE__);
}
wchar_t* DupText(const wchar_t* text, const char* tag) {
  return ZORWStrDupWithTracking(text, tag, kSourceFile, __LINE__);
}

PyObject* TextObject(const char* text) {
  return PyCpp::FromUtf8(text);
}
PyObject* TextObject(const wchar_t* text) {
  return PyCpp::FromWide(text);
}

// Frees the member's text and stores a tracked duplicate of text (null stays null); false,
// with the member unchanged, when the duplicate cannot be made.
template <typename C>
bool StoreHeapText(void* var, const C* text, const char* tag) {
  // Duplicated before the old text is freed, so text may point into the very member being written.
  C* copy = text ? DupText(text, tag) : nullptr;
  if (text && !copy) return false;
  // The old text goes back to the tracked allocator, so whatever else writes this member must
  // allocate from it too, or store null.
  ZORFreeWithTracking(std::exchange(As<C*>(var), copy));
  return true;
}

// A null member and an empty one compare as unequal, although HeapTextToPython shows both as an
// empty str.
template <typename C>
bool HeapTextCompare(const VarEntry*, const void* a, const void* b) {
  return TextsEqual(As<const C*>(a), As<const C*>(b));
}

template <typename C>
bool HeapTextToPython(const VarEntry*, const void* var, PyObject** out) {
  const C* text = As<const C*>(var);
  static constexpr C kEmpty[1] = {};
  return Result(TextObject(text ? text : kEmpty), out);
}

template <typename C>
bool HeapTextCopy(const VarEntry*, void* dst, const void* src, ICopier*) {
  return StoreHeapText(dst, As<const C*>(src), "Copy");
}

// Adds the memory error that StoreHeapText leaves out, since HeapTextCopy also uses that function
// and has no Python caller to inform.
bool StoreConverted(void* var, const auto* text) {
  if (StoreHeapText(var, text, "ConvertFromPython")) return true;
  PyErr_NoMemory();
  return false;
}

// Text: str, or bytes taken as UTF-8; anything else fails without an exception.
bool NarrowTextFromPython(const VarEntry*, void* var, PyObject* value) {
  std::string text;
  return VellExtractString(value, text) && StoreConverted(var, text.c_str());
}

// Anything Python can turn into text; bytes are decoded from UTF-8.
bool WideTextFromPython(const VarEntry*, void* var, PyObject* value) {
  // Numbers and None are accepted by way of str(), so 5 is stored as the text 5. If str() raises,
  // text is null and that exception stays pending for StoreValue to keep.
  PyCpp::Ref text = PyCpp::Ref::Steal(
      PyBytes_Check(value) ? PyUnicode_FromEncodedObject(value, "utf-8", "surrogateescape")
                           : PyObject_Str(value));
  std::wstring wide;
  return text && VellExtractWString(text.get(), wide) && StoreConverted(var, wide.c_str());
}

// The member is a constructed std::string that the extraction fills directly, without a temporary
// or tracked memory.
bool StdStringFromPython(const VarEntry*, void* var, PyObject* value) {
  return VellExtractString(value, As<std::string>(var));
}
bool StdStringToPython(const VarEntry*, const void* var, PyObject** out) {
  return Result(PyCpp::FromUtf8(As<std::string>(var)), out);
}
bool StdWStringFromPython(const VarEntry*, void* var, PyObject* value) {
  return VellExtractWString(value, As<std::wstring>(var));
}
bool StdWStringToPython(const VarEntry*, const void* var, PyObject** out) {
  return Result(PyCpp::FromWide(As<std::wstring>(var)), out);
}

using SharedString = VellSharedStringT<char>;

// The handle is set to the extracted text even when the extraction failed (then empty).
bool SharedFromPython(const VarEntry*, void* var, PyObject* value) {
  std::string text;
  const bool ok = VellExtractString(value, text);
  As<SharedString>(var) = SharedString(text.c_str());
  return ok;
}
bool SharedToPython(const VarEntry*, const void* var, PyObject** out) {
  return Result(PyCpp::FromUtf8(As<SharedString>(var).view()), out);
}

// ---- arrays -----------------------------------------------------------------------------

bool IsMatrix(const VarEntry* e) {
  // Compares the id's value, not its address, so an entry may point to its own copy of the id.
  return e->iid && *e->iid == VellMatrixIID;
}

bool FloatVectorCompare(const VarEntry* e, const void* a, const void* b) {
  const float* x = static_cast<const float*>(a);
  const float* y = static_cast<const float*>(b);
  // The size is in bytes, so 12 means three floats. The first pair outside the tolerance decides.
  for (uint32_t i = 0; i < e->size / 4; ++i)
    if (!FloatsEqual(x[i], y[i])) return false;
  return true;
}

template <typename T>
bool SequenceFromPython(const VarEntry* e, T* values, size_t count, PyObject* value) {
  if (VellExtractVector(value, values, count)) return true;
  // Replaces any error from the extraction with one that names the member and its capacity.
  PyErr_Format(PyExc_TypeError, "%s can only be assigned to with a sequence of maximum %zu numbers",
               e->name, count);
  return false;
}

bool FloatVectorFromPython(const VarEntry* e, void* var, PyObject* value) {
  float* values = static_cast<float*>(var);
  const size_t count = e->size / 4;
  // The same type code serves flat vectors and matrices; the entry's interface id alone tells them
  // apart, in both directions.
  if (!IsMatrix(e)) return SequenceFromPython(e, values, count, value);
  if (VellExtractMatrix(value, values, count)) return true;
  PyErr_Format(PyExc_TypeError, "%s can only be assigned to with a sequence of float sequences",
               e->name);
  return false;
}

PyObject* FloatTuple(const float* values, size_t count) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(count));
  // Testing tuple in the condition covers a failed allocation, so the function then returns null
  // with Python's error set.
  for (size_t i = 0; tuple && i < count; ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    if (!item) {
      Py_CLEAR(tuple);
      break;
    }
    PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), item);
  }
  return tuple;
}

bool FloatVectorToPython(const VarEntry* e, const void* var, PyObject** out) {
  const float* values = static_cast<const float*>(var);
  const size_t count = e->size / 4;
  if (!IsMatrix(e)) return Result(FloatTuple(values, count), out);
  // 16 floats make four rows of four and 9 make three of three. A matrix entry of any other size
  // reads as an empty tuple.
  const size_t rows = count == 16 ? 4 : count == 9 ? 3 : 0;
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(rows));
  for (size_t r = 0; tuple && r < rows; ++r) {
    // Rows are contiguous: in a 4 by 4 matrix, row 2 starts at float 8.
    PyObject* row = FloatTuple(values + r * rows, rows);
    if (!row) {
      Py_CLEAR(tuple);
      break;
    }
    PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(r), row);
  }
  return Result(tuple, out);
}

bool DoubleArrayFromPython(const VarEntry* e, void* var, PyObject* value) {
  return SequenceFromPython(e, static_cast<double*>(var), e->size / 8, value);
}
bool FloatArrayFromPython(const VarEntry* e, void* var, PyObject* value) {
  return SequenceFromPython(e, static_cast<float*>(var), e->size / 4, value);
}

// ---- weak references, callbacks ---------------------------------------------------------

bool WeakRefFromPython(const VarEntry* e, void* var, PyObject* value) {
  VellWeakRefBase& ref = As<VellWeakRefBase>(var);
  if (value == Py_None) {
    // None clears the reference, matching WeakRefToPython, which returns None when there is no
    // target.
    ref.Assign(nullptr);
    return true;
  }
  IRoot* object = UnwrapOrRaise(value, "Value is not an IRoot object");
  if (!object) return false;
  if (e->iid) {
    void* found = nullptr;
    if (!object->QueryInterface(*e->iid, &found, 0)) {
      PyErr_SetString(PyExc_TypeError, kWrongInterfaceText);
      return false;
    }
    // The query only tests that the interface is there. Its lock is given back at once, because a
    // weak reference must not keep its target alive.
    static_cast<IRoot*>(found)->Unlock();
  }
  // Stores the wrapper's object, not the interface pointer found above.
  ref.Assign(object);
  return true;
}

bool WeakRefToPython(const VarEntry*, const void* var, PyObject** out) {
  IRoot* target = As<VellWeakRefBase>(var).GetTarget();
  return Result(target ? VellWrapObjectForPython(target) : Py_NewRef(Py_None), out);
}

// The copy points at the same target; unlike ObjectRefCopy, it does not duplicate the object.
bool WeakRefCopy(const VarEntry*, void* dst, const void* src, ICopier*) {
  As<VellWeakRefBase>(dst).Assign(As<VellWeakRefBase>(src).GetTarget());
  return true;
}

// Both directions go through the binding layer's own argument and return conversions, so a
// callback member follows the same rules as a callback parameter.
bool CallbackFromPython(const VarEntry*, void* var, PyObject* value) {
  return VellExtractArgumentImpl(value, As<VellScriptCallback>(var), 0);
}
bool CallbackToPython(const VarEntry*, const void* var, PyObject** out) {
  return Result(VellWrapReturnValueImpl(nullptr, As<VellScriptCallback>(var)), out);
}

// ---- the table --------------------------------------------------------------------------

struct Row {
  int32_t code;
  Ve::VarHandler handler;
};

// Each row lists its functions as compare, from Python, to Python, copy. Rows may stand in any
// order because Table files them by code, but each code must be below Ve::kVarTypeCount.
const Row kRows[] = {
    {Ve::VarNone, {NeverEqual, NoneFromPython, NoneToPython, RefuseCopy}},
    {Ve::VarInt, {EqualValues<int32_t>, IntFromPython, IntToPython, PlainCopy<int32_t>}},
    {Ve::VarFloat, {FloatCompare, FloatFromPython, FloatToPython, PlainCopy<float>}},
    {Ve::VarDouble, {DoubleCompare, DoubleFromPython, DoubleToPython, PlainCopy<double>}},
    {Ve::VarBool, {BoolCompare, BoolFromPython, BoolToPython, PlainCopy<bool>}},
    {Ve::VarEmbeddedObject, {EmbeddedCompare, EmbeddedFromPython, EmbeddedToPython, EmbeddedCopy}},
    {Ve::VarObjectRef,
     {EqualValues<IRoot*>, ObjectRefFromPython, ObjectRefToPython, ObjectRefCopy}},
    {Ve::VarFixedString, {FixedCompare, FixedFromPython, FixedToPython, CopyBytes}},
    {Ve::VarString,
     {HeapTextCompare<char>, NarrowTextFromPython, HeapTextToPython<char>, HeapTextCopy<char>}},
    {Ve::VarInt64, {EqualValues<int64_t>, Int64FromPython, Int64ToPython, PlainCopy<int64_t>}},
    {Ve::VarPyObjectKind, {PyKindCompare, RefuseFromPython, RefuseToPython, RefuseCopy}},
    {Ve::VarPyObject, {NeverEqual, PyObjectFromPython, PyObjectToPython, PyObjectCopy}},
    {Ve::VarString2,
     {HeapTextCompare<char>, NarrowTextFromPython, HeapTextToPython<char>, HeapTextCopy<char>}},
    {Ve::VarWString,
     {HeapTextCompare<wchar_t>, WideTextFromPython, HeapTextToPython<wchar_t>,
      HeapTextCopy<wchar_t>}},
    {Ve::VarWString2,
     {HeapTextCompare<wchar_t>, WideTextFromPython, HeapTextToPython<wchar_t>,
      HeapTextCopy<wchar_t>}},
    {Ve::VarFloatVector,
     {FloatVectorCompare, FloatVectorFromPython, FloatVectorToPython, CopyBytes}},
    {Ve::VarDoubleArray, {NeverEqual, DoubleArrayFromPython, RefuseToPython, CopyBytes}},
    {Ve::VarFloatArray, {NeverEqual, FloatArrayFromPython, RefuseToPython, CopyBytes}},
    {Ve::VarReserved20, {NeverEqual, RefuseFromPython, RefuseToPython, RefuseCopy}},
    {Ve::VarWeakRef, {NeverEqual, WeakRefFromPython, WeakRefToPython, WeakRefCopy}},
    {Ve::VarReserved22, {NeverEqual, RefuseFromPython, RefuseToPython, RefuseCopy}},
    {Ve::VarStdString,
     {EqualValues<std::string>, StdStringFromPython, StdStringToPython, PlainCopy<std::string>}},
    {Ve::VarStdWString,
     {EqualValues<std::wstring>, StdWStringFromPython, StdWStringToPython,
      PlainCopy<std::wstring>}},
    {Ve::VarCustomPersist, {NeverEqual, RefuseFromPython, RefuseToPython, RefuseCopy}},
    {Ve::VarUInt8,
     {EqualValues<uint8_t>, LowBitsFromPython<uint8_t>, UnsignedToPython<uint8_t>,
      PlainCopy<uint8_t>}},
    {Ve::VarInt16,
     {EqualValues<uint16_t>, LowBitsFromPython<uint16_t>, UnsignedToPython<uint16_t>,
      PlainCopy<uint16_t>}},
    {Ve::VarScriptCallback, {NeverEqual, CallbackFromPython, CallbackToPython, RefuseCopy}},
    {Ve::VarSharedString,
     {EqualValues<SharedString>, SharedFromPython, SharedToPython, PlainCopy<SharedString>}},
};

// Codes without a row stay null. The entries point into kRows, which has static storage, so the
// pointers handed out stay valid.
struct Table {
  const Ve::VarHandler* byCode[Ve::kVarTypeCount] = {};
  Table() {
    for (const Row& row : kRows) byCode[row.code] = &row.handler;
  }
};

}  // namespace

const Ve::VarHandler* Ve::GetVarHandler(int32_t code) {
  static const Table table;  // built once, thread-safely, on the first call
  // Null covers a negative code, one past the end and one without a row; StoreValue and
  // VellConvertValueToPython both check for it.
  return code >= 0 && code < Ve::kVarTypeCount ? table.byCode[code] : nullptr;
}

// Stores a plain pointer without synchronization, so set it before other threads start copying
// members.
void VellSetCopierCopyTo(VellCopierCopyToFunction function) {
  s_copierCopyTo = function;
}
void VellSetContainerCount(VellContainerCountFunction function) {
  s_containerCount = function;
}

// ---- the direct readers and writers of the common path, and the member conversions --------

namespace {

// Direct readers of the most common member types, skipping the handler's indirection.
using MemberReader = PyObject* (*)(const void* var);
// Gives the same result as IntToPython but needs no entry. The address must hold the type that
// matches the reader.
PyObject* ReadInt(const void* var) {
  return PyLong_FromLong(*static_cast<const int32_t*>(var));
}
PyObject* ReadFloat(const void* var) {
  return PyFloat_FromDouble(*static_cast<const float*>(var));
}
PyObject* ReadDouble(const void* var) {
  return PyFloat_FromDouble(*static_cast<const double*>(var));
}
PyObject* ReadBool(const void* var) {
  return PyBool_FromLong(*static_cast<const bool*>(var));
}

// Direct writers of the same types; false (nothing stored) sends the write down the full path,
// which produces the error.
using MemberWriter = bool (*)(void* var, PyObject* value);
// An int that CompactInt turns down is not an error yet: the full path tries it again with
// IntFromPython.
bool WriteInt(void* var, PyObject* value) {
  return VellPyDetail::CompactInt(value, *static_cast<int32_t*>(var));
}
// Takes exact floats only. An int assigned to a double member returns false here and is converted
// by DoubleFromPython instead.
bool WriteDouble(void* var, PyObject* value) {
  if (!PyFloat_CheckExact(value)) return false;
  *static_cast<double*>(var) = PyFloat_AS_DOUBLE(value);
  return true;
}
// A value that NarrowToFloat turns down goes on to FloatFromPython, which decides between storing
// it and raising an error.
bool WriteFloat(void* var, PyObject* value) {
  return PyFloat_CheckExact(value) &&
         VellPyDetail::NarrowToFloat(PyFloat_AS_DOUBLE(value), *static_cast<float*>(var));
}
bool WriteBool(void* var, PyObject* value) {
  if (value != Py_True && value != Py_False) return false;
  *static_cast<bool*>(var) = value == Py_True;
  return true;
}

// The member types the common path reads and writes directly.
struct DirectAccess {
  // The value type code that DirectAccessOf searches for.
  int32_t code;
  VellBinding::MemberReader read;
  VellBinding::MemberWriter write;
};
// A writer listed here may refuse what its handler accepts, but whatever it does accept must be
// stored just as the handler would, or results would depend on the path taken.
constexpr DirectAccess kDirectAccess[] = {
    {Ve::VarInt, ReadInt, WriteInt},
    {Ve::VarFloat, ReadFloat, WriteFloat},
    {Ve::VarDouble, ReadDouble, WriteDouble},
    {Ve::VarBool, ReadBool, WriteBool},
};

// A linear search is enough for so short a table. Null means that the type has no direct path.
const DirectAccess* DirectAccessOf(int32_t code) {
  for (const DirectAccess& d : kDirectAccess)
    if (d.code == code) return &d;
  return nullptr;
}

}  // namespace

// A null result tells the caller to use the full path. The mask keeps both flags and requires the
// write flag alone, so a member with write and notify set gets no direct writer.
VellBinding::MemberWriter VellBinding::WriterFor(const Ve::VarEntry* entry) {
  // Only plain writable members: notify and read-only ones take the full path.
  if ((entry->editflags & (Ve::EditWrite | Ve::EditNotify)) != Ve::EditWrite) return nullptr;
  const DirectAccess* d = DirectAccessOf(entry->type);
  return d ? d->write : nullptr;
}

// Takes no edit flags, since this choice depends on the type alone.
VellBinding::MemberReader VellBinding::ReaderFor(int32_t type) {
  const DirectAccess* d = DirectAccessOf(type);
  return d ? d->read : nullptr;
}

// The handler's store; a refusal without a Python error becomes the generic type error.
bool VellBinding::StoreValue(const Ve::VarHandler* handler, const Ve::VarEntry* entry, void* var,
                             PyObject* value) {
  // A missing handler is treated like a refusal, so an unknown type code also ends in a Python
  // error.
  if (handler && handler->ConvertFromPython(entry, var, value)) return true;
  // A more precise error set by the handler, such as an OverflowError, is kept.
  if (!PyErr_Occurred()) VellRaiseMemberTypeError(entry->name, entry->type, value);
  return false;
}

PyObject* VellConvertValueToPython(const Ve::VarEntry* entry, const void* var) {
  const Ve::VarHandler* handler = Ve::GetVarHandler(entry->type);
  if (!handler) {
    PyErr_Format(PyExc_TypeError, "%s has no value type handler (type %d)", entry->name,
                 entry->type);
    return nullptr;
  }
  // Starts as null, so a handler that fails without touching it still reports failure. The result
  // of the call is not needed, because out alone decides.
  PyObject* out = nullptr;
  handler->ConvertToPython(entry, var, &out);
  // Makes sure that null comes with an exception pending, as Python requires of a function that
  // returns an object.
  if (!out && !PyErr_Occurred())
    PyErr_SetString(PyExc_TypeError, "Error converting type from vell to python.");
  return out;
}

// The counterpart for writing. It passes a null handler on unchecked because StoreValue deals with
// it.
bool VellConvertValueFromPython(const Ve::VarEntry* entry, void* var, PyObject* value) {
  return VellBinding::StoreValue(Ve::GetVarHandler(entry->type), entry, var, value);
}
