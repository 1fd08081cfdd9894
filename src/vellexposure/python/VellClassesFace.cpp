// The methods of `vell.classes`, the registry singleton published as a module object.
#include "python/VellClassesFace.h"

#include <Python.h>

#include <string>

#include "PyCpp.h"
#include "python/VellCopier.h"
#include "python/VellModuleRegistry.h"
#include "python/VellObjectSearch.h"
#include "python/VellPyCall.h"
#include "python/VellPyErrors.h"
#include "python/VellPythonObject.h"
#include "python/VellQueried.h"

namespace {

constexpr char kNotAVellObject[] = "Value is not a Vell object";

VellClasses* RegistryOf(PyObject* self) {
  return VellSelf<VellClasses>(self);
}

// The object is borrowed: no lock is taken, so it may be used only while the caller holds the
// wrapper. Anything but a wrapper gives null.
IRoot* WrappedObject(PyObject* value) {
  return VellIsWrapper(value) ? reinterpret_cast<VellPythonObject*>(value)->mObj : nullptr;
}

// Returns null so that a caller can raise and leave in one statement.
PyObject* Fail(PyObject* errorClass, const char* text) {
  PyErr_SetString(errorClass, text);
  return nullptr;
}

PyObject* GetClassTypes(PyObject* self, PyObject* args) {
  VellClasses* registry = RegistryOf(self);
  const char* moduleName = nullptr;
  if (!registry || !PyArg_ParseTuple(args, "|s:GetClassTypes", &moduleName)) return nullptr;
  PyCpp::Ref list = PyCpp::Ref::Steal(PyList_New(0));
  if (!list) return nullptr;
  // The callback cannot end the walk, so after a failure ok turns the remaining calls into no-ops
  // and the first Python error survives.
  bool ok = true;
  registry->ForEachRegistration([&](const Ve::ClassRegistration& registration) {
    // Without a module name each registration is listed; with one, only exact matches of the
    // module are.
    if (!ok || (moduleName && std::string(registration.info->clsid->GetModule()) != moduleName))
      return;
    PyCpp::Ref info = PyCpp::Ref::Steal(VellBuildClassInfoTuple(registration.info, false));
    ok = info && PyList_Append(list.get(), info.get()) == 0;
  });
  return ok ? list.release() : nullptr;
}

// Extra arguments are a sequence; a str counts as none (it is text, not arguments).
bool IsArgumentSequence(PyObject* value) {
  // Bytes and bytearray pass PySequence_Check just as str does, so each is ruled out by name.
  return PySequence_Check(value) && !PyUnicode_Check(value) && !PyBytes_Check(value) &&
         !PyByteArray_Check(value);
}

PyObject* CreateInstance(PyObject* self, PyObject* args) {
  VellClasses* registry = RegistryOf(self);
  const char* text = nullptr;
  PyObject* extra = nullptr;
  if (!registry || !PyArg_ParseTuple(args, "s|O:PyCreateInstance", &text, &extra)) return nullptr;
  // Checked before anything is created, so a bad argument leaves no object to release.
  if (extra && !IsArgumentSequence(extra))
    return Fail(PyExc_TypeError, "Extra arguments must be sequence");
  Ve::Clsid clsid;
  IRoot* object = nullptr;
  // The order matters: the registry is asked only once clsid has been filled from the text.
  if (!clsid.InitFromString(text) ||
      !registry->CreateInstance(clsid, IRoot::IID(), reinterpret_cast<void**>(&object)) || !object)
    return PyThunkLeave(nullptr);
  // Initialize is optional, but a false answer ends the creation: the lock from CreateInstance is
  // given back and no wrapper is made.
  if (VellQueried<IInitialize> initialize{object}; initialize && !initialize->Initialize()) {
    object->Unlock();
    return PyThunkLeave(nullptr);
  }
  PyCpp::Ref wrapper = PyCpp::Ref::Steal(VellWrapObjectForPython(object));
  // Released before the null test, so the creation lock is given back whether or not the wrapping
  // worked.
  object->Unlock();  // the wrapper holds it now
  if (!wrapper) return nullptr;
  // Without an __init__ the wrapper is returned as it is, and the extra arguments go unused.
  PyCpp::Ref init = PyCpp::Ref::Steal(VellGetOwnAttr(wrapper.get(), "__init__"));
  if (!init) return wrapper.release();
  // Declared outside the if because extra only borrows the empty tuple, which must live until the
  // call below is over.
  PyCpp::Ref noArguments;
  if (!extra) extra = (noArguments = PyCpp::Ref::Steal(PyTuple_New(0))).get();
  if (!extra) return nullptr;
  // PyObject_Call needs a tuple. A list passes the sequence test above but is refused here, once
  // there is an __init__ to call.
  if (!PyTuple_Check(extra)) return Fail(PyExc_TypeError, "argument list must be a tuple");
  // Only success matters, and the value __init__ returns is dropped. If it raises, the wrapper's
  // reference goes too and the caller gets the exception.
  PyCpp::Ref result = PyCpp::Ref::Steal(PyObject_Call(init.get(), extra, nullptr));
  return result ? wrapper.release() : nullptr;
}

PyObject* LiveCount(PyObject* self, PyObject* args) {
  VellClasses* registry = RegistryOf(self);
  if (!registry || !PyArg_ParseTuple(args, ":LiveCount")) return nullptr;
  PyCpp::Ref dict = PyCpp::Ref::Steal(PyDict_New());
  if (!dict) return nullptr;
  bool ok = true;
  registry->ForEachRegistration([&](const Ve::ClassRegistration& registration) {
    const Ve::ClassInfo* info = registration.info;
    // Module "vell" and name "Copier" give the key "vell.Copier".
    const std::string key = std::string(info->clsid->GetModule()) + "." + info->clsid->GetName();
    // After a failure count is null, so ok stays false for the rest of the walk. The counters are
    // read one by one, so the dictionary is no snapshot of a single moment while other threads
    // create or release objects.
    PyCpp::Ref count = PyCpp::Ref::Steal(ok ? PyLong_FromLong(info->liveCount.load()) : nullptr);
    ok = count && PyDict_SetItemString(dict.get(), key.c_str(), count.get()) == 0;
  });
  return ok ? dict.release() : nullptr;
}

PyObject* Copy(PyObject* self, PyObject* args) {
  VellClasses* registry = RegistryOf(self);
  PyObject* value = nullptr;
  if (!registry || !PyArg_ParseTuple(args, "O:Copy", &value)) return nullptr;
  IRoot* source = WrappedObject(value);
  if (!source) return Fail(PyExc_TypeError, kNotAVellObject);
  IRoot* copy = nullptr;
  // A true answer with a null copy counts as a failure as well.
  if (!registry->CloneObject(source, &copy) || !copy)
    return Fail(PyExc_RuntimeError, "Couldn't copy object");
  PyObject* wrapper = VellWrapObjectForPython(copy);
  // The wrapper must exist before this lock is given back, or the copy could lose its last holder.
  // A failed wrap passes through as null.
  copy->Unlock();
  return wrapper;
}

PyObject* Find(PyObject* self, PyObject* args) {
  if (!RegistryOf(self)) return nullptr;
  // PyTuple_GET_ITEM checks no bounds, so the size has to be tested first.
  if (PyTuple_GET_SIZE(args) < 1) return Fail(PyExc_TypeError, "Not enough arguments");
  IRoot* root = WrappedObject(PyTuple_GET_ITEM(args, 0));
  if (!root) return Fail(PyExc_TypeError, "First argument is not a Vell object");
  // The search gets its arguments without the root: Find(o, "a.B", 2) passes on ("a.B", 2). The
  // slice is a new tuple, released after the search.
  PyCpp::Ref rest = PyCpp::Ref::Steal(PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args)));
  return rest ? VellFindByClass(root, rest.get()) : nullptr;
}

PyObject* GetTypeInfo(PyObject* self, PyObject* args) {
  PyObject* value = nullptr;
  if (!RegistryOf(self) || !PyArg_ParseTuple(args, "O:GetTypeInfo", &value)) return nullptr;
  IRoot* object = WrappedObject(value);
  if (!object) return Fail(PyExc_TypeError, kNotAVellObject);
  // The mask keeps just the automatic bit, which becomes autovar 1 or 0 in the class dictionary.
  return VellBuildClassInfoTuple(object->ClassType(), object->IsAutomatic() & VELL_AUTOMATIC);
}

}  // namespace

void VellAddClassesMethods(Ve::ClassBuilder<VellClasses>& c) {
  c.Method("GetClassTypes", GetClassTypes,
           "Get a list of all registered classes\n:param moduleName: name of the module; if "
           "ommited, returns classes from all modules\n:type moduleName: Optional[str]\n:rtype: "
           "list");
  c.Method("CreateInstance", CreateInstance,
           "Creates an instance of the given class\n:param clsid: class id\n:type clsid: "
           "str\n:param args: __init__ call arguments\n:type args: Optional[Any]\n:rtype: IRoot");
  c.Method("LiveCount", LiveCount, "Returns a dict of vell objects alive.\n:rtype: dict[str, int]");
  // The typed methods are registered with their signature. The hand-written functions above and
  // below parse the argument tuple themselves and pass none.
  c.Method("ProcessAllPendingDeletes", VellTypedMethod<&VellClasses::ProcessAllPendingDeletes>,
           "Processes all pending object deletes, with no time limit.",
           &VellSignatureOf<&VellClasses::ProcessAllPendingDeletes>());
  c.Method("Copy", Copy,
           "Copy the given object\n:param src: source object\n:type src: IRoot\n:rtype: IRoot");
  c.Method("Find", Find,
           "Find a Vell class type, or list of path objects to it\n:param obj: root "
           "object\n:type obj: IRoot\n:param className: class name or list of class names, e.g. "
           "['prismal.PsmEffect']\n:type className: str | list[str]\n:param maxLevel: maximum "
           "depth to search to (default -1)\n:type maxLevel: Optional[int]\n:param prune: prune "
           "duplicate instances (default False)\n:type prune: Optional[bool]\n:param nParents: "
           "number of parents to return in a list (default -1)\n:type nParents: "
           "Optional[int]\n:rtype: list[IRoot]");
  c.Method("GetTypeInfo", GetTypeInfo,
           "Returns various type info for the given object\n:param obj: object\n:type obj: "
           "IRoot\n");
  c.Method("GetPersistedClassesReport", VellTypedMethod<&VellClasses::GetPersistedClassesReport>,
           "Write the table of classes known to a string, listing all persisted members\nand "
           "their type for each class.",
           &VellSignatureOf<&VellClasses::GetPersistedClassesReport>());
}

namespace {

// Registration takes the address of this pointer, so it must be a static object and stand before
// s_classes: statics of one source file are initialized in the order they are declared.
IRoot* s_classesObject = static_cast<IVellClasses*>(&VellGetClasses());
VellRegisterModuleObject s_classes("classes", &s_classesObject);

}  // namespace
