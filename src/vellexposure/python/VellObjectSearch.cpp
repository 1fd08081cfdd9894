// Object-graph searches. Every search walks depth first on an explicit stack, the entry taken
// next being the one pushed last, so children are visited from the last enumerated backwards
// (the order of results is part of the behaviour). Interfaces are read from the class
// descriptions' tables; QueryInterface is used only for the container interfaces.
#include "python/VellObjectSearch.h"

#include <algorithm>
#include <string>
#include <vector>

#include "IList.h"
#include "IVellDict.h"
#include "PyCpp.h"
#include "VellInterfacePart.h"
#include "VellPointerMap.h"
#include "VellReflection.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"
#include "python/VellPythonObject.h"

namespace {

struct Entry {
  IRoot* object;  // the IRoot identity
  int32_t depth;
  bool referenced;  // the root, a code-6 member's object or a container element
};

// Calls visit(child, referenced) for every child: members of codes 5 and 6 (with a flag in
// mask unless it is 0), then list elements, then dictionary values.
template <class Visit>
void ForEachChild(IRoot* object, uint32_t mask, Visit&& visit) {
  const Ve::ClassInfo* info = object->ClassType();
  uint32_t part = 0;
  for (const Ve::ClassInfo* c = info; c; part += c->parentOffset, c = c->parent) {
    for (const Ve::VarEntry* e = c->members; e && e->name; ++e) {
      if ((e->type != Ve::VarObjectRef && e->type != Ve::VarEmbeddedObject) || e->size == 0 ||
          e->IsProperty() || (mask && !(e->editflags & mask)))
        continue;
      void* var = VeMapMemberOffset(object, e, info, part);
      if (e->type == Ve::VarEmbeddedObject)
        visit(static_cast<IRoot*>(var)->GetRoot(), false);
      else if (IRoot* referenced = *static_cast<IRoot**>(var))
        visit(referenced->GetRoot(), true);
    }
  }
  // The walk holds every object it meets (each is held by its parent): no lock is needed.
  if (auto* list = static_cast<IList*>(VellInterfacePart(object, IList::IID()))) {
    // Elements held as IRoot are their objects' roots already (what a query for IRoot gives).
    ListInfo info;
    const Ve::IID* element = list->GetInfo(&info)->elementInterface;
    const bool roots = element && *element == IRoot::IID();
    const int32_t count = list->Count();
    for (int32_t i = 0; i < count; ++i)
      if (IRoot* item = list->GetAt(i)) visit(roots ? item : item->GetRoot(), true);
  }
  if (auto* dict = static_cast<IVellDict*>(VellInterfacePart(object, IVellDict::IID()))) {
    const int32_t count = dict->Count();
    for (int32_t i = 0; i < count; ++i)
      if (IRoot* value = dict->Get(dict->GetAt(i))) visit(value->GetRoot(), true);
  }
}

bool AppendWrapped(PyObject* list, IRoot* object) {
  PyCpp::Ref wrapper = PyCpp::Ref::Steal(VellWrapObjectForPython(object));
  return wrapper && PyList_Append(list, wrapper.get()) == 0;
}

bool IsOfClass(IRoot* object, const std::vector<Ve::Clsid>& wanted) {
  for (const Ve::ClassInfo* c = object->ClassType(); c; c = c->parent)
    for (const Ve::Clsid& clsid : wanted)
      if (*c->clsid == clsid) return true;
  return false;
}

// The visited set of a search. The block of the last search is kept for the next (it is most
// of what a large search would otherwise fault in anew); a search started while one runs
// (from a wrapper it makes) has its own.
class VisitedSet {
 public:
  VisitedSet() : m_set(s_busy ? m_own : s_kept), m_borrowed(!s_busy) { s_busy = true; }
  ~VisitedSet() {
    if (!m_borrowed) return;
    m_set.Reset();
    s_busy = false;
  }
  VisitedSet(const VisitedSet&) = delete;
  VisitedSet& operator=(const VisitedSet&) = delete;

  // False when the object was there already.
  bool Insert(IRoot* object) { return m_set.Insert(object); }

 private:
  static inline VellPointerMap<VellNoValue> s_kept{"ObjectSearch/visited"};
  static inline bool s_busy = false;
  VellPointerMap<VellNoValue> m_own{"ObjectSearch/visited"};
  VellPointerMap<VellNoValue>& m_set;
  bool m_borrowed;
};

struct SearchRules {
  int32_t maxLevel = -1;
  bool prune = false;
  uint32_t mask = Ve::EditPersist;
};

// The flat searches: each referenced object once (embedded ones through their owners only).
template <class Match>
PyObject* FlatSearch(IRoot* root, const SearchRules& rules, Match&& matches) {
  PyCpp::Ref result = PyCpp::Ref::Steal(PyList_New(0));
  if (!result) return nullptr;
  std::vector<Entry> stack{{root->GetRoot(), 0, true}};
  VisitedSet visited;
  while (!stack.empty()) {
    const Entry entry = stack.back();
    stack.pop_back();
    if (entry.referenced && !visited.Insert(entry.object)) continue;
    const bool matched = matches(entry.object);
    if (matched && !AppendWrapped(result.get(), entry.object)) return nullptr;
    if ((matched && rules.prune) || (rules.maxLevel >= 0 && entry.depth >= rules.maxLevel))
      continue;
    ForEachChild(entry.object, rules.mask, [&](IRoot* child, bool referenced) {
      stack.push_back({child, entry.depth + 1, referenced});
    });
  }
  return result.release();
}

// The class search with parents: the current path instead of a visited set, so an object is
// reported once per path that reaches it.
PyObject* SearchWithParents(IRoot* root, const SearchRules& rules,
                            const std::vector<Ve::Clsid>& wanted, int32_t nParents) {
  PyCpp::Ref result = PyCpp::Ref::Steal(PyList_New(0));
  if (!result) return nullptr;
  std::vector<Entry> stack{{root->GetRoot(), 0, true}};
  std::vector<IRoot*> path;
  VellPointerMap<VellNoValue> onPath("ObjectSearch/path");
  while (!stack.empty()) {
    const Entry entry = stack.back();
    stack.pop_back();
    while (path.size() > static_cast<size_t>(entry.depth)) {
      onPath.Erase(path.back());
      path.pop_back();
    }
    if (!onPath.Insert(entry.object)) continue;  // a cycle
    path.push_back(entry.object);
    const bool matched = IsOfClass(entry.object, wanted);
    if (matched) {
      PyCpp::Ref match = PyCpp::Ref::Steal(PyList_New(0));
      if (!match) return nullptr;
      const size_t ancestors = path.size() - 1;
      const size_t shown = std::min(ancestors, static_cast<size_t>(nParents));
      if (!AppendWrapped(match.get(), entry.object)) return nullptr;
      for (size_t i = 0; i < shown; ++i)
        if (!AppendWrapped(match.get(), path[ancestors - 1 - i])) return nullptr;
      if (PyList_Append(result.get(), match.get()) < 0) return nullptr;
    }
    if ((matched && rules.prune) || (rules.maxLevel >= 0 && entry.depth >= rules.maxLevel))
      continue;
    ForEachChild(entry.object, rules.mask, [&](IRoot* child, bool referenced) {
      stack.push_back({child, entry.depth + 1, referenced});
    });
  }
  return result.release();
}

constexpr char kClassNamesText[] = "first argument must be string or sequence of strings";

// The class identifiers named by a str or a sequence of str; false with a Python error, or
// false without one for a name the identifier parser refused (it logged why).
bool ClassIdsOf(PyObject* names, std::vector<Ve::Clsid>& out) {
  auto add = [&](PyObject* name) {
    const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
    if (!text) {
      if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_UnicodeError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, kClassNamesText);
      }
      return false;
    }
    Ve::Clsid clsid;
    if (!clsid.InitFromString(text)) return false;
    out.push_back(clsid);
    return true;
  };
  if (PyUnicode_Check(names)) return add(names);
  if (!PySequence_Check(names)) {
    PyErr_SetString(PyExc_TypeError, kClassNamesText);
    return false;
  }
  PyCpp::Ref items = PyCpp::Ref::Steal(PySequence_Fast(names, kClassNamesText));
  if (!items) return false;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < count; ++i)
    if (!add(PySequence_Fast_GET_ITEM(items.get(), i))) return false;
  return true;
}

// ---- routes -----------------------------------------------------------------------------

// The children of one object on the current route, one at a time, with how each is reached.
class RouteIterator {
 public:
  explicit RouteIterator(IRoot* object)
      : m_object(object),
        m_info(object->ClassType()),
        m_class(m_info),
        m_entry(m_info ? m_info->members : nullptr),
        m_list(static_cast<IList*>(VellInterfacePart(object, IList::IID()))),
        m_dict(static_cast<IVellDict*>(VellInterfacePart(object, IVellDict::IID()))) {}

  // The next child, or null when none is left: members first, then list elements, then
  // dictionary values.
  IRoot* Next() {
    if (IRoot* child = NextMember()) return child;
    for (const int32_t count = m_list ? m_list->Count() : 0; ++m_listPosition < count;)
      if (IRoot* element = m_list->GetAt(m_listPosition)) return element->GetRoot();
    for (const int32_t count = m_dict ? m_dict->Count() : 0; ++m_dictPosition < count;)
      if (IRoot* value = m_dict->Get(m_dict->GetAt(m_dictPosition))) return value->GetRoot();
    return nullptr;
  }

  // (parent, type, index) of the current child: 0 and the member name, or 1 and the list
  // position or the dictionary key.
  PyObject* Step() const {
    PyCpp::Ref parent = PyCpp::Ref::Steal(VellWrapObjectForPython(m_object));
    if (!parent) return nullptr;
    if (m_member) return Py_BuildValue("(Ois)", parent.get(), 0, m_member->name);
    if (m_dictPosition < 0) return Py_BuildValue("(Oii)", parent.get(), 1, m_listPosition);
    return Py_BuildValue("(Ois)", parent.get(), 1, m_dict->GetAt(m_dictPosition));
  }

 private:
  // Members of codes 5 and 6 without a getter, whatever their flags, class by class.
  IRoot* NextMember() {
    while (m_class) {
      for (; m_entry && m_entry->name; ++m_entry) {
        const Ve::VarEntry* e = m_entry;
        if ((e->type != Ve::VarObjectRef && e->type != Ve::VarEmbeddedObject) || e->IsProperty())
          continue;
        void* var = VeMapMemberOffset(m_object, e, m_info, m_part);
        IRoot* child = e->type == Ve::VarEmbeddedObject ? static_cast<IRoot*>(var)
                                                        : *static_cast<IRoot**>(var);
        if (!child) continue;
        m_member = e;
        ++m_entry;
        return child->GetRoot();
      }
      m_part += m_class->parentOffset;
      m_class = m_class->parent;
      m_entry = m_class ? m_class->members : nullptr;
    }
    m_member = nullptr;
    return nullptr;
  }

  IRoot* m_object;  // held by the route below it (or the caller, for the first)
  const Ve::ClassInfo* m_info;
  const Ve::ClassInfo* m_class;  // the class part walked now
  const Ve::VarEntry* m_entry;
  uint32_t m_part = 0;
  const Ve::VarEntry* m_member = nullptr;  // how the current child was reached, if a member
  int32_t m_listPosition = -1;
  int32_t m_dictPosition = -1;
  IList* m_list;
  IVellDict* m_dict;
};

PyObject* Routes(IRoot* from, IRoot* to) {
  PyCpp::Ref routes = PyCpp::Ref::Steal(PyList_New(0));
  if (!routes) return nullptr;
  std::vector<RouteIterator> stack{RouteIterator(from)};
  VisitedSet visited;
  while (!stack.empty()) {
    IRoot* child = stack.back().Next();
    if (!child) {
      stack.pop_back();
    } else if (child == to) {
      PyCpp::Ref route = PyCpp::Ref::Steal(PyList_New(static_cast<Py_ssize_t>(stack.size())));
      if (!route) return nullptr;
      for (size_t i = 0; i < stack.size(); ++i) {
        PyObject* step = stack[i].Step();
        if (!step) return nullptr;
        PyList_SET_ITEM(route.get(), static_cast<Py_ssize_t>(i), step);
      }
      if (PyList_Append(routes.get(), route.get()) < 0) return nullptr;
    } else if (visited.Insert(child)) {
      stack.emplace_back(child);
    }
  }
  return routes.release();
}

// ---- the module functions ---------------------------------------------------------------

PyObject* FindInterface(IRoot* root, const char* iidName) {
  if (!root) return PyList_New(0);
  const Ve::IID iid(iidName);
  SearchRules rules;
  rules.mask = 0;
  return FlatSearch(root, rules,
                    [&](IRoot* object) { return VellInterfacePart(object, iid) != nullptr; });
}

PyObject* FindRoute(IRoot* from, IRoot* to) {
  if (!from || !to) {
    PyErr_SetString(PyExc_ValueError, "both from and to parameters cannot be None");
    return nullptr;
  }
  if (from->GetRoot() == to->GetRoot()) return Py_BuildValue("[[]]");
  return Routes(from->GetRoot(), to->GetRoot());
}

Ve::FunctionSignature FindInterfaceSignature() {
  Ve::FunctionSignature signature = VellSignatureOf<&FindInterface>();
  signature.parameters[1] = "basestring";
  return signature;
}

VellRegisterTypedModuleFunction s_findInterface(
    "FindInterface", VellTypedFunction<&FindInterface>,
    "Searches though hierarhy of object for all objects implementing the given interface.\n"
    ":param root: root object\n:param iid: interface name\n:returns: list of objects that "
    "implements the given interface",
    FindInterfaceSignature());

VellRegisterTypedModuleFunction s_findRoute(
    "FindRoute", VellTypedFunction<&FindRoute>,
    "Searches for all routes from one object to another. A route is a sequence of getattr or "
    "index operations.\nEach step of a route is a tuple (parent, type, index): type 0 is an "
    "attribute access and index the member name, type 1 an item access and index the list "
    "position or the dictionary key.\nRelatively heavy: a tool function, not for production "
    "code.\n:param from: the object to start from\n:param to: the object to reach\n:returns: "
    "list of routes, each a list of steps",
    VellSignatureOf<&FindRoute>());

}  // namespace

PyObject* VellFindByClass(IRoot* root, PyObject* args) {
  PyObject* names = nullptr;
  SearchRules rules;
  int prune = 0;
  int nParents = -1;
  if (!PyArg_ParseTuple(args, "O|iii", &names, &rules.maxLevel, &prune, &nParents)) return nullptr;
  rules.prune = prune != 0;
  std::vector<Ve::Clsid> wanted;
  if (!ClassIdsOf(names, wanted)) return PyThunkLeave(nullptr);
  if (nParents < 0)
    return FlatSearch(root, rules, [&](IRoot* object) { return IsOfClass(object, wanted); });
  return SearchWithParents(root, rules, wanted, nParents);
}
