// The marshal singleton's type ("Marshal": no constructor, no subclasses), its Python methods
// and the module set-up's entry.
#define PY_SSIZE_T_CLEAN  // "#" lengths are Py_ssize_t, before Python.h is first seen
#include "net/marshal/Marshal.h"

#include <structmember.h>

#include <climits>
#include <cmath>
#include <limits>
#include <new>

#include "PyCpp.h"
#include "ZORMemory.h"
#include "net/marshal/MarshalErrors.h"
#include "net/marshal/MarshalPolicy.h"
#include "net/marshal/MarshalReader.h"
#include "net/marshal/MarshalStream.h"

using namespace MarshalText;
using PyCpp::Ref;

namespace {

// Wrappers for Python calls sort positional and keyword arguments into slots, check them, and hand
// plain C++ values to Marshal::Save and Marshal::Load, so a bad argument is refused before either
// starts. One process-wide object, built on first request and then shared, holds the string
// tables, the ready-made small values, the pickler, the counters and the policy settings. Writing
// either whitelist setting also empties the cache of resolved names. GetInstance hands out a new
// reference to that object, MarshalSingleton a borrowed one.
const char* const kStringRows[] = {
#include "net/marshal/MarshalStringRows.inc"
};
// Catches a lost or added row at compile time. Two rows that trade places keep the count and pass,
// yet both change index.
static_assert(std::size(kStringRows) == 195, "the string table has 195 rows");

// Null until GetInstance has filled the object completely. It then owns one reference that is not
// given back.
Marshal* s_instance = nullptr;

// Positional or keyword arguments of a fast call into `out` (missing ones stay null).
bool Arguments(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               const char* const* names, Py_ssize_t count, Py_ssize_t required, PyObject** out) {
  // Must come before the copy below, which reads only the first `count` values and would silently
  // drop the rest.
  if (nargs > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)", function, count,
                 nargs);
    return false;
  }
  // Every slot is written here, since the callers pass uninitialised arrays and the duplicate test
  // relies on null meaning "not given". The references stay borrowed from the call.
  for (Py_ssize_t i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;
  const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t i = 0;
    while (i < count && PyUnicode_CompareWithASCIIString(key, names[i]) != 0) ++i;
    if (i == count) {
      PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %s()", key, function);
      return false;
    }
    // A slot already filled came from a positional value or an earlier keyword.
    if (out[i]) {
      PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)",
                   function, names[i], i + 1);
      return false;
    }
    // A fast call puts keyword values right after the positional ones. For Save(x, version=1),
    // nargs is 1 and "version" is name 3, so out[3] takes args[1].
    out[i] = args[nargs + k];
  }
  for (Py_ssize_t i = 0; i < required; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", function,
                   names[i], i + 1);
      return false;
    }
  }
  return true;
}

// A missing argument succeeds and leaves *out alone, so the caller's initial value is the default.
bool IntArgument(PyObject* o, long* out) {
  if (!o) return true;
  *out = PyLong_AsLong(o);
  // -1 is also a legal value; only a pending exception marks it as a failed conversion.
  if (*out == -1 && PyErr_Occurred()) return false;
  // Where long has 64 bits, 3000000000 converts without error and is stopped here. Callers rely on
  // this range when they narrow the result to int32_t.
  if (*out < INT32_MIN || *out > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
    return false;
  }
  return true;
}

// None means no callback.
bool CallbackArgument(PyObject** callback) {
  // Folds None into null, so code further on has a single "no callback" case to test.
  if (*callback == Py_None) *callback = nullptr;
  if (*callback && !PyCallable_Check(*callback)) {
    PyErr_SetString(PyExc_TypeError, kCallbackNotCallable);
    return false;
  }
  return true;
}

// Returns a new reference, or null with a Python error set by one of the checks or by
// Marshal::Save.
PyObject* PySave(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"object", "callback", "useChecksum", "version", "stringMap"};
  PyObject* a[5];
  if (!Arguments("Save", args, nargs, kwnames, names, 5, 1, a)) return nullptr;
  long useChecksum = 0, version = 0;
  PyObject* callback = a[1] ? a[1] : Py_None;
  // An omitted map is null already, so null covers both omission and None.
  PyObject* stringMap = a[4] == Py_None ? nullptr : a[4];
  if (!CallbackArgument(&callback) || !IntArgument(a[2], &useChecksum) ||
      !IntArgument(a[3], &version))
    return nullptr;
  if (version != 0 && version != 1) {
    PyErr_SetString(PyExc_ValueError, kInvalidVersion);
    return nullptr;
  }
  if (stringMap && !PyDict_Check(stringMap)) {
    PyErr_SetString(PyExc_TypeError, kStringMapNotDict);
    return nullptr;
  }
  return Marshal::Save(a[0], callback, useChecksum != 0, static_cast<int32_t>(version), stringMap);
}

// Mirrors PySave for reading, but takes its strings as a list where Save takes a dict: reading
// goes from index to string, writing from string to index.
PyObject* PyLoad(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"buffer", "callback", "skipCrcCheck", "offset",
                                      "stringTable"};
  PyObject* a[5];
  if (!Arguments("Load", args, nargs, kwnames, names, 5, 1, a)) return nullptr;
  long skip = 0;
  // -1 stands for "no offset given", so a caller who passes -1 explicitly gets the same behaviour
  // as one who leaves it out.
  Py_ssize_t offset = -1;
  PyObject* callback = a[1] ? a[1] : Py_None;
  PyObject* stringTable = a[4] == Py_None ? nullptr : a[4];
  if (!CallbackArgument(&callback) || !IntArgument(a[2], &skip)) return nullptr;
  if (a[3]) {
    offset = PyNumber_AsSsize_t(a[3], PyExc_OverflowError);
    if (offset == -1 && PyErr_Occurred()) return nullptr;
  }
  if (stringTable && !PyList_Check(stringTable)) {
    PyErr_SetString(PyExc_TypeError, kStringTableNotList);
    return nullptr;
  }
  Py_buffer view;
  // A str is turned away before a buffer is requested, so nothing needs releasing on this path.
  // Whatever error PyObject_GetBuffer raised is replaced by the one TypeError.
  if (PyUnicode_Check(a[0]) || PyObject_GetBuffer(a[0], &view, PyBUF_SIMPLE) != 0) {
    PyErr_SetString(PyExc_TypeError, kNotBuffer);
    return nullptr;
  }
  PyObject* result = Marshal::Load(static_cast<const uint8_t*>(view.buf), view.len, callback,
                                   static_cast<int32_t>(skip), offset, stringTable);
  // Runs after success and failure alike. Until here the view pins the memory; a bytearray, for
  // instance, cannot be resized while it is exported.
  PyBuffer_Release(&view);
  return result;
}

PyObject* PyFindGlobal(PyObject* self, PyObject* args) {
  PyObject *module, *name;
  if (!PyArg_UnpackTuple(args, "load_global", 2, 2, &module, &name)) return nullptr;
  return MarshalFindGlobal(reinterpret_cast<Marshal*>(self), module, name);
}

// Drops only resolved names; the whitelist settings stay, so later lookups are decided afresh
// under the same policy.
PyObject* PyFlush(PyObject* self, PyObject*) {
  PyDict_Clear(reinterpret_cast<Marshal*>(self)->globalsCache);
  Py_RETURN_NONE;
}

PyObject* PyGetNWriteStreams(PyObject*, PyObject*) {
  return PyLong_FromLong(WriteStreamCount());
}

PyObject* PyGetWriteStreamMem(PyObject*, PyObject*) {
  return PyLong_FromLongLong(WriteStreamBytes());
}

// Clears the per-tag counts only. The byte totals behind `overhead` keep running.
PyObject* PyResetTypeStats(PyObject* self, PyObject*) {
  auto* m = reinterpret_cast<Marshal*>(self);
  std::fill(std::begin(m->savedCounts), std::end(m->savedCounts), 0);
  std::fill(std::begin(m->loadedCounts), std::end(m->loadedCounts), 0);
  Py_RETURN_NONE;
}

// Builds a new list in which the position is the tag. Null with an error set when an allocation
// fails.
PyObject* CountList(const int32_t* counts) {
  PyObject* list = PyList_New(MarshalTag::kTagCount);
  // Testing `list` here also covers a failed PyList_New.
  for (int i = 0; list && i < MarshalTag::kTagCount; ++i) {
    PyObject* item = PyLong_FromLong(counts[i]);
    if (!item) {
      // Slots not yet filled are null, which list deallocation accepts, so a partly built list can
      // be released.
      Py_CLEAR(list);
      break;
    }
    PyList_SET_ITEM(list, i, item);
  }
  return list;
}

PyObject* PyGetTypeStats(PyObject* self, PyObject*) {
  auto* m = reinterpret_cast<Marshal*>(self);
  // "N" hands both new lists over to the tuple without another reference. A null list makes the
  // whole call return null with an error set.
  return Py_BuildValue("(NN)", CountList(m->loadedCounts), CountList(m->savedCounts));
}

PyObject* GetOverhead(PyObject* self, void*) {
  auto* m = reinterpret_cast<Marshal*>(self);
  // Nothing saved yet gives NaN instead of a division by zero. With 50 map bytes in 200 saved
  // bytes the result is 0.25.
  if (m->bytesSaved == 0) return PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN());
  return PyFloat_FromDouble(static_cast<double>(m->mapBytes) / m->bytesSaved);
}

// Save and Load take four parameters, unlike a plain PyCFunction, hence the casts through void*.
// The flags tell the interpreter the real signature and must change together with it.
PyMethodDef s_methods[] = {
    {"Save", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(PySave)),
     METH_FASTCALL | METH_KEYWORDS, "Save object"},
    {"Load", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(PyLoad)),
     METH_FASTCALL | METH_KEYWORDS, "Load object"},
    {"find_global", PyFindGlobal, METH_VARARGS, "Unpickler hook"},
    {"Flush", PyFlush, METH_NOARGS, "Empties the cache of resolved names"},
    {"GetNWriteStreams", PyGetNWriteStreams, METH_NOARGS, "Live write streams"},
    {"GetWriteStreamMem", PyGetWriteStreamMem, METH_NOARGS, "Bytes held by write streams"},
    {"ResetTypeStats", PyResetTypeStats, METH_NOARGS,
     "Resets the statistics on types saved/loaded"},
    {"GetTypeStats", PyGetTypeStats, METH_NOARGS, "(loaded counts, saved counts) by tag"},
    {nullptr, nullptr, 0, nullptr},
};

// T_OBJECT reads a null field as None, which is what statStrings and statGlobals show until
// something is assigned, as set-up leaves them zeroed. Those two are writable from Python.
PyMemberDef s_members[] = {
    {"stringTable", T_OBJECT, offsetof(Marshal, stringTable), READONLY, "row -> index"},
    {"stringTableRev", T_OBJECT, offsetof(Marshal, stringTableRev), READONLY, "rows in order"},
    {"packetHadCrc", T_INT, offsetof(Marshal, packetHadCrc), READONLY,
     "1 when the last Load accepted a checksum"},
    {"statStrings", T_OBJECT, offsetof(Marshal, statStrings), 0, "counts of strings saved"},
    {"statGlobals", T_OBJECT, offsetof(Marshal, statGlobals), 0, "counts of names resolved"},
    {nullptr, 0, 0, 0, nullptr},
};

// Changing the policy empties the cache of resolved names: a name resolved under a wider
// policy must not stay allowed under a narrower one.
void PolicyChanged(Marshal* m) {
  PyDict_Clear(m->globalsCache);
}

PyObject* GetGlobalsWhitelist(PyObject* self, void*) {
  PyObject* whitelist = reinterpret_cast<Marshal*>(self)->globalsWhitelist;
  return Py_NewRef(whitelist ? whitelist : Py_None);
}

// Deleting the attribute arrives as a null value and stores null; assigning None stores None
// itself. The getter reports both as None.
int SetGlobalsWhitelist(PyObject* self, PyObject* value, void*) {
  auto* m = reinterpret_cast<Marshal*>(self);
  // The new value is in place before the old one is released, because that release can run Python
  // code that reads this field.
  Py_XSETREF(m->globalsWhitelist, Py_XNewRef(value));
  PolicyChanged(m);
  return 0;
}

PyObject* GetCollectWhitelist(PyObject* self, void*) {
  return PyLong_FromLong(reinterpret_cast<Marshal*>(self)->collectWhitelist);
}

// A refused value leaves both the setting and the cache untouched.
int SetCollectWhitelist(PyObject* self, PyObject* value, void*) {
  if (!value) {
    PyErr_SetString(PyExc_TypeError, "can't delete numeric/char attribute");
    return -1;
  }
  const long flag = PyLong_AsLong(value);
  if (flag == -1 && PyErr_Occurred()) return -1;
  if (flag < INT_MIN || flag > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
    return -1;
  }
  auto* m = reinterpret_cast<Marshal*>(self);
  m->collectWhitelist = static_cast<int>(flag);
  PolicyChanged(m);
  return 0;
}

// A null setter makes `overhead` read-only.
PyGetSetDef s_getset[] = {
    {"overhead", GetOverhead, nullptr, "map bytes per byte saved", nullptr},
    {"globalsWhitelist", GetGlobalsWhitelist, SetGlobalsWhitelist,
     "the objects names may resolve to", nullptr},
    {"collectWhitelist", GetCollectWhitelist, SetCollectWhitelist,
     "trusted input: the blacklist applies and allowed objects are recorded", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void Dealloc(PyObject*) {
  // The singleton lives to the end of the process.
}

PyTypeObject MakeType() {
  PyTypeObject t = PyCpp::StaticType();
  t.tp_name = "Marshal";
  t.tp_basicsize = sizeof(Marshal);
  t.tp_dealloc = Dealloc;
  t.tp_getattro = PyObject_GenericGetAttr;
  t.tp_setattro = PyObject_GenericSetAttr;
  // Without Py_TPFLAGS_BASETYPE Python code cannot derive from the type. Without the GC flag the
  // collector does not track the object, which suits one that is never freed.
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_doc = "Marshal streams of Python values.";
  t.tp_methods = s_methods;
  t.tp_members = s_members;
  t.tp_getset = s_getset;
  return t;
}
PyTypeObject s_type = MakeType();

// Fills the zeroed object. On false some fields may be set and others null; GetInstance releases
// them.
bool Fill(Marshal* m) {
  m->stringTable = PyDict_New();
  m->stringTableRev = PyList_New(0);
  m->globalsCache = PyDict_New();
  m->cachedMinusOne = PyLong_FromLong(-1);
  m->cachedZero = PyLong_FromLong(0);
  m->cachedOne = PyLong_FromLong(1);
  m->cachedFloatZero = PyFloat_FromDouble(0.0);
  m->cachedEmpty = PyBytes_FromStringAndSize(nullptr, 0);
  Ref pickle = Ref::Steal(PyImport_ImportModule("_pickle"));
  m->pickler = pickle ? PyObject_GetAttrString(pickle.get(), "Pickler") : nullptr;
  // One test covers all the creations above, so each must leave null in its field when it fails.
  if (!m->stringTable || !m->stringTableRev || !m->globalsCache || !m->cachedMinusOne ||
      !m->cachedZero || !m->cachedOne || !m->cachedFloatZero || !m->cachedEmpty || !m->pickler)
    return false;
  for (size_t k = 0; k < std::size(kStringRows); ++k) {
    Ref row = Ref::Steal(PyBytes_FromString(kStringRows[k]));
    // Indexes count from 1: the first row maps to 1 but sits at position 0 of stringTableRev, so
    // index i is found at i - 1. The keys are bytes, not str.
    Ref index = Ref::Steal(PyLong_FromSize_t(k + 1));
    if (!row || !index || PyDict_SetItem(m->stringTable, row.get(), index.get()) != 0 ||
        PyList_Append(m->stringTableRev, row.get()) != 0)
      return false;
  }
  return true;
}

}  // namespace

// The pointer is borrowed. GetInstance returns an extra reference, which is dropped at once
// because s_instance keeps its own. Null, with an error set, when creation fails.
Marshal* MarshalSingleton() {
  if (!s_instance) Py_XDECREF(Marshal::GetInstance());
  return s_instance;
}

PyObject* Marshal::GetInstance() {
  if (s_instance) return Py_NewRef(reinterpret_cast<PyObject*>(s_instance));
  if (PyType_Ready(&s_type) != 0) return nullptr;
  auto* m =
      static_cast<Marshal*>(ZORMallocWithTracking(sizeof(Marshal), "Marshal", __FILE__, __LINE__));
  if (!m) return PyErr_NoMemory();
  // No constructor runs on this block, so zeroing gives every field its start value and lets the
  // failure path clear fields that were never set. It must precede PyObject_Init, whose type and
  // reference count it would wipe.
  std::memset(static_cast<void*>(m), 0, sizeof(Marshal));
  PyObject_Init(reinterpret_cast<PyObject*>(m), &s_type);
  m->blacklist = new (std::nothrow) std::unordered_set<PyObject*>();
  if (!m->blacklist || !Fill(m)) {
    // The non-throwing `new` reports failure only by null, without a Python error, so one is set
    // here.
    if (!PyErr_Occurred()) PyErr_NoMemory();
    // Never published: its references are given back and the block freed.
    PyObject** fields[] = {&m->stringTable,     &m->stringTableRev, &m->globalsCache,
                           &m->cachedMinusOne,  &m->cachedZero,     &m->cachedOne,
                           &m->cachedFloatZero, &m->cachedEmpty,    &m->pickler};
    for (PyObject** field : fields) Py_CLEAR(*field);
    delete m->blacklist;
    ZORFreeWithTracking(m);
    return nullptr;
  }
  // Set last, so no caller is handed a half-filled object. After a failure it is still null and
  // the next call tries again from the start.
  s_instance = m;
  // The reference from PyObject_Init now belongs to s_instance; the caller gets a second one.
  return Py_NewRef(reinterpret_cast<PyObject*>(m));
}

bool InitMarshal(PyObject* module) {
  MarshalReaderInstall();
  if (!WriteStreamTypeReady() || !MarshalReaderTypesReady()) return false;
  // PyModule_AddObjectRef takes its own reference instead of stealing one, so the static type's
  // count stays balanced.
  return PyModule_AddObjectRef(module, "MarshalStream",
                               reinterpret_cast<PyObject*>(&MarshalStreamType)) == 0;
}
