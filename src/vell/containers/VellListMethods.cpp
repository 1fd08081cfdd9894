// The Python methods of every object whose class offers IList, attached to the interface at
// load. A method that fails without a Python error leaves through PyThunkLeave.
#include <Python.h>

#include <cstring>
#include <string>

#include "PyCpp.h"
#include "VellContainerAccess.h"
#include "VellList.h"
#include "VellMemberIterator.h"
#include "VellSharedString.h"
#include "python/VellBoundMethod.h"
#include "python/VellModuleRegistry.h"

namespace {

using namespace VellContainers;

// Gives Python list behaviour to objects offering IList, working through that interface rather
// than a concrete list class. A typical method resolves self with ListOf, parses its arguments,
// tests the list's flags, turns Python values into engine objects with ValueObject and then calls
// the interface. The flag tests matter here because VellList's own Insert, Remove and Swap do not
// consult them. Failures detected here set their Python error through Fail, while a refusal by the
// list goes through PyThunkLeave. The method table at the end is registered for IList during
// static initialisation, and append gets a second, tuple-free entry.
PyObject* Fail(PyObject* errorClass, const char* text) {
  PyErr_SetString(errorClass, text);
  return nullptr;
}

// The method's result, or vell.error when the list refused without a Python error.
PyObject* Done(bool ok) {
  if (!ok) return PyThunkLeave(nullptr);
  Py_RETURN_NONE;
}

constexpr char kItemNotFound[] = "Item not found";
constexpr char kItemRequired[] = "Vell item required";
// Shared by remove, removeAt and fremove; fremove raises it as TypeError, the other two as
// RuntimeError.
constexpr char kNoRemoves[] = "No removes allowed on this list.";

// The object of a method's one object argument ("O"); null with a Python error, the method's
// TypeError when the argument is not a wrapped object.
IRoot* ObjectArgument(PyObject* args, const char* format, const char* notAnObject) {
  PyObject* value = nullptr;
  // On a parse failure Python's own error stands. The value it yields is borrowed from args, so
  // nothing is released here.
  if (!PyArg_ParseTuple(args, format, &value)) return nullptr;
  IRoot* object = ValueObject(value);
  if (!object) PyErr_SetString(PyExc_TypeError, notAnObject);
  return object;
}

// A Python index narrowed to the list's 32-bit ones; a wider one gets the list's IndexError.
bool NarrowIndex(IList* list, long index, const char* operation, int32_t& out) {
  // A plain cast could change the meaning: where long has 64 bits, 4294967295 would become -1,
  // which Remove takes as "empty the list" and Insert as "append". Where long has 32 bits the test
  // never fires. Indices that fit but lie outside the list pass through for the list to judge.
  if (index < INT32_MIN || index > INT32_MAX) {
    ListInfo info;
    return VellRaiseListIndexError(*list->GetInfo(&info), index, list->Count(), operation);
  }
  out = static_cast<int32_t>(index);
  return true;
}

// append's body, shared by its tuple and array forms.
PyObject* AppendValue(PyObject* self, PyObject* value) {
  ListOf list(self);
  if (!list) return nullptr;
  // Permission is tested before the argument, so a list that forbids inserts reports that even for
  // a value of the wrong type.
  if (FlagsOf(list.get()) & ListInfo::NoInsert)
    return Fail(PyExc_RuntimeError, "No appends allowed on this list.");
  IRoot* object = ValueObject(value);
  if (!object) return Fail(PyExc_TypeError, "argument must be a vell object");
  // Insert with -1 is not interchangeable with the list's Append for an owner that listens: on a
  // VellList of three elements Insert reports position 3, while Append reports 4.
  return Done(list->Insert(-1, object));
}

PyObject* Append(PyObject* self, PyObject* args) {
  PyObject* value = nullptr;
  if (!PyArg_ParseTuple(args, "|O:append", &value)) return nullptr;
  return AppendValue(self, value);
}

// The array form bound methods call: the common l.append(o) without an argument tuple.
PyObject* AppendFast(PyObject* self, PyObject* const* args, Py_ssize_t count) {
  if (count != 1) {  // Python's own texts for a wrong count
    PyCpp::Ref tuple = PyCpp::Ref::Steal(count < 0 ? PyTuple_New(0) : PyTuple_New(count));
    if (!tuple) return nullptr;
    // PyTuple_SET_ITEM takes over a reference and args are only borrowed, hence the new one for
    // each. With a negative count the tuple is empty and this loop does not run.
    for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    return Append(self, tuple.get());
  }
  return AppendValue(self, args[0]);
}

PyObject* Insert(PyObject* self, PyObject* args) {
  ListOf list(self);
  long index = 0;
  PyObject* value = nullptr;
  if (!list || !PyArg_ParseTuple(args, "l|O:insert", &index, &value)) return nullptr;
  if (FlagsOf(list.get()) & ListInfo::NoInsert)
    return Fail(PyExc_TypeError, "No inserts allowed on this list.");
  IRoot* object = ValueObject(value);
  if (!object) return Fail(PyExc_TypeError, "Argument must be a vell object");
  int32_t at = 0;
  // Unlike Python's own list, a VellList does not clamp: -1 appends, 0 to Count() are positions,
  // and anything else raises IndexError.
  if (!NarrowIndex(list.get(), index, "Insert", at)) return nullptr;
  return Done(list->Insert(at, object));
}

PyObject* Extend(PyObject* self, PyObject* args) {
  ListOf list(self);
  PyObject* value = nullptr;
  if (!list || !PyArg_ParseTuple(args, "O:extend", &value)) return nullptr;
  if (FlagsOf(list.get()) & ListInfo::NoInsert)
    return Fail(PyExc_RuntimeError, "No extends allowed on this list.");
  // The list itself is taken whole first: iterating it while it grows would never end.
  PyCpp::Ref source = PyCpp::Ref::Steal(
      ValueObject(value) == list->GetRoot() ? PySequence_List(value) : PyObject_GetIter(value));
  if (!source) return nullptr;
  // The source is either a list or already an iterator. Asking an iterator for its iterator
  // returns the same object, so one loop serves both cases.
  PyCpp::Ref iterator = PyCpp::Ref::Steal(PyObject_GetIter(source.get()));
  if (!iterator) return nullptr;
  while (PyCpp::Ref item = PyCpp::Ref::Steal(PyIter_Next(iterator.get()))) {
    IRoot* object = ValueObject(item.get());
    // Elements added before the failure stay: extending with [a, 5] appends a and then raises
    // TypeError.
    if (!object) return Fail(PyExc_TypeError, "elements must be vell objects");
    if (!list->Insert(-1, object)) return PyThunkLeave(nullptr);
  }
  // PyIter_Next returns null both at the end and on an error, so only this check tells an
  // exhausted source from one that raised.
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* Pop(PyObject* self, PyObject* args) {
  ListOf list(self);
  if (!list || !PyArg_ParseTuple(args, ":pop")) return nullptr;
  if (FlagsOf(list.get()) & ListInfo::NoRemove)
    return Fail(PyExc_RuntimeError, "No pops allowed on this list.");
  // For an empty list this is -1. GetAt must reject it before Remove sees it, because Remove(-1)
  // means removing everything and would report success.
  const int32_t last = list->Count() - 1;
  IRoot* element = list->GetAt(last);
  if (!element) return PyThunkLeave(nullptr);
  // Remove releases the list's lock, which may be the last one. Without this hold the element
  // could be destroyed before it is wrapped below.
  VellSmartPtr<IRoot> held(element);
  if (!list->Remove(last)) return PyThunkLeave(nullptr);
  return VellWrapObjectForPython(element);
}

PyObject* Remove(PyObject* self, PyObject* args) {
  ListOf list(self);
  IRoot* object = list ? ObjectArgument(args, "O:remove", "Item must be vell item.") : nullptr;
  // Covers both failures: with no list the argument was not parsed and object is null as well.
  if (!object) return nullptr;
  if (FlagsOf(list.get()) & ListInfo::NoRemove) return Fail(PyExc_RuntimeError, kNoRemoves);
  // VellList compares object identity, not Python equality, so an equal but distinct object is not
  // found.
  const int32_t index = list->FindKey(object, 0);
  if (index < 0) return Fail(PyExc_RuntimeError, kItemNotFound);
  // The index is zero or more here, so this call cannot turn into the -1 that empties the list.
  return Done(list->Remove(index));
}

PyObject* RemoveAt(PyObject* self, PyObject* args) {
  ListOf list(self);
  long index = 0;
  if (!list || !PyArg_ParseTuple(args, "l:removeAt", &index)) return nullptr;
  if (FlagsOf(list.get()) & ListInfo::NoRemove) return Fail(PyExc_RuntimeError, kNoRemoves);
  int32_t at = 0;
  if (!NarrowIndex(list.get(), index, "Remove", at)) return nullptr;
  // -1 passes through unchanged and empties the list, which also succeeds on an empty VellList.
  // Other negative values do not count from the end but raise IndexError there.
  return Done(list->Remove(at));
}

PyObject* Index(PyObject* self, PyObject* args) {
  ListOf list(self);
  IRoot* object = list ? ObjectArgument(args, "O:index", kItemRequired) : nullptr;
  if (!object) return nullptr;
  const int32_t index = list->FindKey(object, 0);
  // A missing item gives RuntimeError, where Python's own list would raise ValueError.
  if (index < 0) return Fail(PyExc_RuntimeError, kItemNotFound);
  return PyLong_FromLong(index);
}

PyObject* Count(PyObject* self, PyObject* args) {
  ListOf list(self);
  IRoot* object = list ? ObjectArgument(args, "O:count", kItemRequired) : nullptr;
  if (!object) return nullptr;
  // VellList's FindKey raises IndexError for a nonzero start outside the list, so the loop needs
  // the last position to know when to stop. For [a, b, a] last is 2: the search for a hits 0, then
  // from 1 hits 2, and ends there with 2 hits.
  const int32_t last = list->Count() - 1;
  int32_t hits = 0;
  // The next search starts after the previous hit; a hit at the last position ends it.
  for (int32_t at = list->FindKey(object, 0); at >= 0; ++hits)
    at = at < last ? list->FindKey(object, at + 1) : -1;
  return PyLong_FromLong(hits);
}

PyObject* Reverse(PyObject* self, PyObject* args) {
  ListOf list(self);
  if (!list || !PyArg_ParseTuple(args, ":reverse")) return nullptr;
  if (FlagsOf(list.get()) & ListInfo::NoReverse)
    return Fail(PyExc_RuntimeError, "No reverse allowed on this list.");
  const int32_t count = list->Count();
  // Only half the positions are visited, as going further would swap the pairs back. Five elements
  // need the swaps 0-4 and 1-3, and the middle one stays. A VellList tells its owner about each
  // swap, and if one fails the earlier ones remain.
  for (int32_t i = 0; i < count / 2; ++i)
    if (!list->Swap(i, count - 1 - i)) return PyThunkLeave(nullptr);
  Py_RETURN_NONE;
}

PyObject* Sort(PyObject* self, PyObject*) {
  ListOf list(self);
  if (!list) return nullptr;
  return Fail(PyExc_RuntimeError, "not implemented yet");
}

PyObject* FRemove(PyObject* self, PyObject* args) {
  ListOf list(self);
  PyObject* value = nullptr;
  if (!list || !PyArg_ParseTuple(args, "O:fremove", &value)) return nullptr;
  if (FlagsOf(list.get()) & ListInfo::NoRemove) return Fail(PyExc_TypeError, kNoRemoves);
  IRoot* object = ValueObject(value);
  // A value that is not an engine object counts as not found and gives False, where remove raises
  // TypeError.
  const int32_t index = object ? list->FindKey(object, 0) : -1;
  if (index < 0) {
    // A negative result may also come from a search that raised; that error must reach Python
    // instead of becoming False.
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_FALSE;
  }
  const int32_t last = list->Count() - 1;
  // Moving the element to the end first means the removal shifts nothing. Removing b from [a, b,
  // c, d] swaps 1 and 3 to give [a, d, c, b], then drops position 3 and leaves [a, d, c]. The swap
  // is skipped when the element is already last. A VellList's owner sees a swap followed by a
  // removal.
  if ((index != last && !list->Swap(index, last)) || !list->Remove(last))
    return PyThunkLeave(nullptr);
  Py_RETURN_TRUE;
}

// The element's persisted "name" member equals the text (a property never does).
bool NameEquals(IRoot* element, const char* name) {
  for (VellMemberIterator it(element); !it.Eof(); ++it) {
    const Ve::VarEntry* entry = it.GetVarEntry();
    // The first member called "name" decides the result; later ones are not looked at.
    if (std::strcmp(entry->name, "name") != 0) continue;
    if (entry->IsProperty()) return false;
    const void* var = it.GetVar();
    // var is the address of the member itself, so each type needs its own cast. For the plain
    // string types the member is a pointer to the text and is read through once more, and a null
    // pointer matches nothing.
    switch (entry->type) {
      case Ve::VarString:
      case Ve::VarString2: {
        const char* text = *static_cast<char* const*>(var);
        return text && std::strcmp(text, name) == 0;
      }
      case Ve::VarSharedString:
        return static_cast<const VellSharedStringT<char>*>(var)->view() == name;
      case Ve::VarStdString:
        return *static_cast<const std::string*>(var) == name;
      case Ve::VarWString:
      case Ve::VarWString2:
      case Ve::VarStdWString: {
        const wchar_t* text = entry->type == Ve::VarStdWString
                                  ? static_cast<const std::wstring*>(var)->c_str()
                                  : *static_cast<wchar_t* const*>(var);
        if (!text) return false;
        // The name is UTF-8 and the member is wide text, so the name goes through a Python string,
        // which yields wchar_t in the platform's own width.
        PyCpp::Ref nameObject = PyCpp::Ref::Steal(PyCpp::FromUtf8(name));
        wchar_t* wide =
            nameObject ? PyUnicode_AsWideCharString(nameObject.get(), nullptr) : nullptr;
        // A name that cannot be converted counts as no match. The error is cleared so that the
        // search can go on to the next element without a pending exception.
        if (!wide) {
          PyErr_Clear();
          return false;
        }
        const bool equal = std::wcscmp(text, wide) == 0;
        // PyUnicode_AsWideCharString hands its buffer to the caller, so it is freed here, after
        // the comparison has used it.
        PyMem_Free(wide);
        return equal;
      }
      default:
        return false;
    }
  }
  return false;
}

PyObject* FindByName(PyObject* self, PyObject* args) {
  ListOf list(self);
  const char* name = nullptr;
  if (!list || !PyArg_ParseTuple(args, "s:FindByName", &name)) return nullptr;
  const int32_t count = list->Count();
  for (int32_t i = 0; i < count; ++i) {
    IRoot* element = list->GetAt(i);
    // Elements without a class type are skipped before their members are walked. The first match
    // in list order wins, so later elements with the same name are not reached.
    if (element && element->ClassType() && NameEquals(element, name))
      return VellWrapObjectForPython(element);
  }
  Py_RETURN_NONE;
}

PyObject* GetInfo(PyObject* self, PyObject* args) {
  ListOf list(self);
  if (!list || !PyArg_ParseTuple(args, ":GetInfo")) return nullptr;
  // The result is a list of four: class, interface, flags and 0. For a generic VellList the class
  // part is three Nones, though a known class gives only module and name, so callers should test
  // the first entry rather than the length.
  ListInfo info;
  list->GetInfo(&info);
  PyCpp::Ref elementClass =
      PyCpp::Ref::Steal(info.elementClass ? Py_BuildValue("[ss]", info.elementClass->GetModule(),
                                                          info.elementClass->GetName())
                                          : Py_BuildValue("[OOO]", Py_None, Py_None, Py_None));
  PyCpp::Ref elementInterface = PyCpp::Ref::Steal(
      info.elementInterface ? Py_BuildValue("[s]", info.elementInterface->GetName())
                            : Py_BuildValue("[OO]", Py_None, Py_None));
  if (!elementClass || !elementInterface) return nullptr;
  // "O" adds references of its own, so the two Refs release theirs normally. "k" reads an unsigned
  // long from the variable arguments, which is why the flags are cast.
  return Py_BuildValue("[OOki]", elementClass.get(), elementInterface.get(),
                       static_cast<unsigned long>(info.flags), 0);
}

// The null entry at the end marks where the table stops, so new methods go before it.
PyMethodDef s_listMethods[] = {
    {"append", Append, METH_VARARGS, "L.append(object) -- append object to end"},
    {"insert", Insert, METH_VARARGS, "L.insert(index, object) -- insert object before index"},
    {"extend", Extend, METH_VARARGS, "L.extend(list) -- extend list by appending list elements"},
    {"pop", Pop, METH_VARARGS,
     "L.pop([index]) -> item -- remove and return item at index (default last)"},
    {"remove", Remove, METH_VARARGS, "L.remove(value) -- remove first occurrence of value"},
    {"removeAt", RemoveAt, METH_VARARGS,
     "L.removeAt(index) -- remove value at index, if -1 all values are removed"},
    {"index", Index, METH_VARARGS,
     "L.index(value) -> integer -- return index of first occurrence of value"},
    {"count", Count, METH_VARARGS,
     "L.count(value) -> integer -- return number of occurrences of value"},
    {"reverse", Reverse, METH_VARARGS, "L.reverse() -- reverse *IN PLACE*"},
    {"sort", Sort, METH_VARARGS,
     "L.sort([cmpfunc]) -- sort *IN PLACE*; if given, cmpfunc(x, y) -> -1, 0, 1"},
    {"fremove", FRemove, METH_VARARGS,
     "L.fremove(value) -- returns true if object was removed.  list order is not preserved."},
    {"FindByName", FindByName, METH_VARARGS,
     "L.FindByName(name) -- returns list element with name attribute equal to passed name or "
     "None if not found."},
    {"GetInfo", GetInfo, METH_VARARGS, "GetInfo"},
    {nullptr, nullptr, 0, nullptr},
};

VellRegisterInterfaceMethods s_registerListMethods(s_listMethods, &IList::IID());
// The comma expression supplies a value to initialise the constant, which makes the call run
// during static initialisation. Append is the key that pairs the array form with its table entry,
// so both must name the same function. Within this file it runs after the table's registration
// above.
const bool s_appendFast = (VellRegisterFastMethod(Append, AppendFast), true);

}  // namespace
