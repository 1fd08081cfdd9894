// The Python methods every wrapped object answers, attached to IRoot at load.
#include <Python.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "IList.h"
#include "PyCpp.h"
#include "VellObjectHeader.h"
#include "python/VellCopier.h"
#include "python/VellModuleRegistry.h"
#include "python/VellObjectSearch.h"
#include "python/VellPyErrors.h"
#include "python/VellPythonObject.h"
#include "python/VellQueried.h"

namespace {

// CopyTo and CloneTo: into the given object, or into a clone; a failed copy raises vell.error
// with what the copier logged.
PyObject* CopyOrClone(PyObject* self, PyObject* args, const char* format) {
  IRoot* source = VellSelf(self);
  PyObject* targetValue = nullptr;
  if (!source || !PyArg_ParseTuple(args, format, &targetValue)) return nullptr;
  IRoot* target = nullptr;
  if (targetValue) {
    // The cast is valid only after VellIsWrapper has agreed. A wrapper whose mObj is null is
    // refused with the same TypeError as a foreign object.
    target = VellIsWrapper(targetValue) ? reinterpret_cast<VellPythonObject*>(targetValue)->mObj
                                        : nullptr;
    if (!target) {
      PyErr_SetString(PyExc_TypeError, "Argument must be a vell object");
      return nullptr;
    }
  }
  RootNoLockWR<Copier> copier;
  // A null destination asks the copier for a clone, which it hands back through the same pointer.
  // Otherwise the copy goes into the given target.
  IRoot* destination = target;
  if (!copier.CopyTo(source, &destination) || !destination) return PyThunkLeave(nullptr);
  // The caller gets back the very wrapper it passed in, with a new reference for the return value.
  if (target) return Py_NewRef(targetValue);
  PyObject* wrapper = VellWrapObjectForPython(destination);
  // The clone's lock is given up only after wrapping, so the object is still held while its
  // wrapper is made. This also runs when wrapping fails, so the lock is not leaked.
  destination->Unlock();
  return wrapper;
}

PyObject* CopyTo(PyObject* self, PyObject* args) {
  return CopyOrClone(self, args, "|O:CopyTo");
}
PyObject* CloneTo(PyObject* self, PyObject* args) {
  return CopyOrClone(self, args, "|O:CloneTo");
}

PyObject* TypeInfo(PyObject* self, PyObject* args) {
  IRoot* object = VellSelf(self);
  if (!object || !PyArg_ParseTuple(args, ":TypeInfo")) return nullptr;
  return VellBuildClassInfoTuple(object->ClassType(), object->IsAutomatic() & VELL_AUTOMATIC);
}

PyObject* Find(PyObject* self, PyObject* args) {
  IRoot* object = VellSelf(self);
  return object ? VellFindByClass(object, args) : nullptr;
}

// Position 3 gives "[3]", the name of a list element within a path.
std::string PositionName(int32_t position) {
  std::string name(1, '[');
  name.append(std::to_string(position)).push_back(']');
  return name;
}

// Depth first through embedded and referenced objects and list elements, keeping the path;
// meeting an object already on the path records the path as one text.
PyObject* Validate(PyObject* self, PyObject* args) {
  IRoot* root = VellSelf(self);
  if (!root || !PyArg_ParseTuple(args, ":Validate")) return nullptr;
  struct Step {
    IRoot* object;
    std::string name;
    // The number of path entries above this object: 0 for the operand and 1 for its direct
    // children.
    size_t depth;
  };
  // GetRoot is applied to every object entering the walk, so that pointers reached through
  // different interfaces can be compared. An explicit stack replaces recursion, so deep
  // hierarchies do not use up the native stack.
  std::vector<Step> stack{{root->GetRoot(), "<operand>", 0}};
  std::vector<std::pair<IRoot*, std::string>> path;
  std::unordered_set<IRoot*> onPath;
  // Stays null until the first cycle is found, which is how the end tells None from a list.
  PyCpp::Ref cycles;
  while (!stack.empty()) {
    Step step = std::move(stack.back());
    stack.pop_back();
    // Leaves the branches already finished. If the path is operand, a, b and the next step has
    // depth 1, b and a are dropped and only the operand remains above it.
    while (path.size() > step.depth) {
      onPath.erase(path.back().first);
      path.pop_back();
    }
    // Only objects on the current path count as cycles. One shared by two branches is walked twice
    // and not reported. If the operand's member a has a member b pointing back to the operand, the
    // text is "<operand>.a.b".
    if (onPath.count(step.object)) {
      std::string text;
      for (const auto& [object, name] : path) text.append(name).push_back('.');
      text.append(step.name);
      if (!cycles) cycles = PyCpp::Ref::Steal(PyList_New(0));
      // If the list could not be created, item stays null too, and the one test below returns with
      // Python's error pending.
      PyCpp::Ref item = PyCpp::Ref::Steal(cycles ? PyCpp::FromUtf8(text) : nullptr);
      if (!item || PyList_Append(cycles.get(), item.get()) < 0) return nullptr;
      // The repeated object is not entered again; this is what ends the walk on cyclic data.
      continue;
    }
    onPath.insert(step.object);
    path.emplace_back(step.object, std::move(step.name));
    // Children are pushed last first, so they are walked in their own order.
    std::vector<Step> children;
    const Ve::ClassInfo* info = step.object->ClassType();
    uint32_t part = 0;
    // The members of each class are visited from the most derived one upwards. The offset of the
    // class being left is added before moving to its parent, so part always matches c.
    for (const Ve::ClassInfo* c = info; c; part += c->parentOffset, c = c->parent) {
      for (const Ve::VarEntry* e = c->members; e && e->name; ++e) {
        // Members are read straight from their storage below, so properties are left out.
        if ((e->type != Ve::VarObjectRef && e->type != Ve::VarEmbeddedObject) || e->IsProperty())
          continue;
        void* var = VeMapMemberOffset(step.object, e, info, part);
        // An embedded object lies at the member's address itself, whereas a reference member
        // stores a pointer there, which may be null.
        IRoot* child = e->type == Ve::VarEmbeddedObject ? static_cast<IRoot*>(var)
                                                        : *static_cast<IRoot**>(var);
        if (child) children.push_back({child->GetRoot(), e->name, path.size()});
      }
    }
    // An object that is also a list contributes its elements after its members. Null elements are
    // skipped, but the others keep their real index in the name.
    if (VellQueried<IList> list{step.object}) {
      const int32_t count = list->Count();
      for (int32_t i = 0; i < count; ++i)
        if (IRoot* element = list->GetAt(i))
          children.push_back({element->GetRoot(), PositionName(i), path.size()});
    }
    // For children a and b, b is pushed first, so a is popped first and its whole subtree is
    // finished before b.
    stack.insert(stack.end(), std::make_move_iterator(children.rbegin()),
                 std::make_move_iterator(children.rend()));
  }
  if (!cycles) Py_RETURN_NONE;
  return cycles.release();
}

PyObject* GetRefCounts(PyObject* self, PyObject* args) {
  IRoot* object = VellSelf(self);
  if (!object || !PyArg_ParseTuple(args, ":GetRefCounts")) return nullptr;
  void** header = VellGetObjectHeader(object->GetRoot());
  // The second header slot holds the Python wrapper. Without a header or a wrapper the count is
  // reported as -1.
  const long long pythonCount =
      header && header[1] ? static_cast<long long>(Py_REFCNT(static_cast<PyObject*>(header[1])))
                          : -1;
  return Py_BuildValue("(Li)", pythonCount, object->GetLockCount());
}

// The all-null entry ends the table, so new methods go above it.
PyMethodDef s_rootMethods[] = {
    {"CopyTo", CopyTo, METH_VARARGS, "Copies data from this object"},
    {"CloneTo", CloneTo, METH_VARARGS, "Clones this object, preserving topology"},
    {"TypeInfo", TypeInfo, METH_VARARGS, "Returns various type info for this object"},
    {"Find", Find, METH_VARARGS,
     "Find a Prismal class type, or list of path objects to it\n:param className: class name "
     "or list of class names\n:param maxLevel: maximum depth to search to (default -1)\n:param "
     "prune: prune duplicate instances (default False)\n:param nParents: number of parents to "
     "return in a list (default -1)"},
    {"Validate", Validate, METH_VARARGS, "Traverses hierarchy and validates"},
    {"GetRefCounts", GetRefCounts, METH_VARARGS, "Returns the python and vell reference counts"},
    {nullptr, nullptr, 0, nullptr},
};

VellRegisterInterfaceMethods s_registerRootMethods(s_rootMethods, &IRoot::IID());

}  // namespace
