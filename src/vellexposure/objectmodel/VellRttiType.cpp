// A class's name index, and the per-interface Python methods it includes.
#include <Python.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "VellReflection.h"
#include "ZorAssert.h"
#include "ZorHash.h"

namespace {

// Builds a lookup from names to the members and Python methods of a class, its parents and the
// interfaces they list. The binding registers method tables per interface through
// VellAddInterfaceMethods, and the VellRttiType constructor picks out the matching ones, so a
// table must be registered before the index that should contain it is built. The constructor fills
// m_values once, and the maps behind Find and FindMember then point into it.
struct InterfaceMethods {
  const Ve::IID* iid;
  PyMethodDef* methods;
};

// Appended by the binding while it publishes; read whenever an index is built.
std::mutex& InterfaceMethodsMutex() {
  static std::mutex s_mutex;
  return s_mutex;
}
std::vector<InterfaceMethods>& InterfaceMethodTables() {
  static std::vector<InterfaceMethods> s_tables;
  return s_tables;
}

size_t CountMethods(const PyMethodDef* methods) {
  size_t count = 0;
  for (; methods && methods->ml_name; ++methods) {
    ++count;
  }
  return count;
}

}  // namespace

void VellAddInterfaceMethods(const Ve::IID* iid, PyMethodDef* methods) {
  std::lock_guard lock(InterfaceMethodsMutex());
  // Just the two pointers are stored, so the iid and the method table must outlive the indexes
  // built from them.
  InterfaceMethodTables().push_back({iid, methods});
}

size_t VellRttiType::TextHash::operator()(const char* s) const noexcept {
  return Zor::HashString(s, kZorFnv1OffsetBasis);
}

bool VellRttiType::TextEqual::operator()(const char* a, const char* b) const noexcept {
  return std::strcmp(a, b) == 0;
}

VellRttiType::VellRttiType(const Ve::ClassInfo* info) {
  const uint32_t rootOffset = info->interfaces[0].offset;
  ZORAssert(rootOffset == 0, "0", "VellClasses");

  // The matching tables are copied out under the lock, so the rest of the build runs without it.
  std::vector<InterfaceMethods> interfaceTables;
  {
    std::lock_guard lock(InterfaceMethodsMutex());
    for (const Ve::ClassInfo* c = info; c; c = c->parent) {
      for (const Ve::InterfaceEntry* e = c->interfaces; e && e->iid; ++e) {
        for (const InterfaceMethods& table : InterfaceMethodTables()) {
          if (*table.iid == *e->iid) {
            interfaceTables.push_back(table);
          }
        }
      }
    }
  }

  // Sized once, so the index can point into it.
  size_t count = 0;
  // Hidden members are counted here although they are skipped below, which makes the count an
  // upper bound.
  for (const Ve::ClassInfo* c = info; c; c = c->parent) {
    for (const Ve::VarEntry* v = c->members; v && v->name; ++v) {
      ++count;
    }
    count += CountMethods(c->methods);
  }
  for (const InterfaceMethods& table : interfaceTables) {
    count += CountMethods(table.methods);
  }
  // m_all and m_members keep pointers to elements of m_values. Growing past this reservation would
  // move the elements and leave those pointers dangling, so whatever is pushed below has to be
  // counted above.
  m_values.reserve(count);

  uint32_t partOffset = 0;
  // The step adds c->parentOffset before c moves to the parent, as the offset is stored in the
  // derived class.
  for (const Ve::ClassInfo* c = info; c; partOffset += c->parentOffset, c = c->parent) {
    for (const Ve::VarEntry* v = c->members; v && v->name; ++v) {
      if (v->editflags & Ve::EditHidden) {
        continue;
      }
      VellRttiValue value{};
      value.name = v->name;
      value.mType = v->IsProperty() ? VellRttiValue::PyProperty : VellRttiValue::Member;
      value.var = v;
      value.partOffset = partOffset;
      // A member at offset 8 of a parent that starts 16 bytes into the object gets 8 + 16 - 0 =
      // 24.
      value.memberOffset = v->offset + partOffset - rootOffset;
      m_values.push_back(value);
    }
  }
  auto addMethods = [this](PyMethodDef* methods, uint32_t partOffset) {
    for (PyMethodDef* m = methods; m && m->ml_name; ++m) {
      VellRttiValue value{};
      value.name = m->ml_name;
      value.mType = VellRttiValue::PyMethod;
      value.method = m;
      value.partOffset = partOffset;
      m_values.push_back(value);
    }
  };
  partOffset = 0;
  for (const Ve::ClassInfo* c = info; c; partOffset += c->parentOffset, c = c->parent) {
    addMethods(c->methods, partOffset);
  }
  for (const InterfaceMethods& table : interfaceTables) {
    addMethods(table.methods, 0);
  }

  // The first entry of a name wins: derived before parent, members before methods, class
  // methods before interface methods.
  for (const VellRttiValue& value : m_values) {
    // emplace leaves an existing key alone, so the order of m_values decides. A parent's member
    // therefore hides even a derived class's method of the same name.
    const bool added = m_all.emplace(value.name, &value).second;
    if (value.mType == VellRttiValue::PyMethod) {
      if (added) {
        m_methodNames.push_back(value.name);
      }
    } else {
      // Methods stay out of this map, so FindMember can still answer null for a name that Find
      // knows.
      m_members.emplace(value.name, &value);
    }
  }
}

PyObject* VellRttiType::GetMethodNames() {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(m_methodNames.size()));
  if (list == nullptr) {
    return nullptr;
  }
  for (size_t i = 0; i < m_methodNames.size(); ++i) {
    PyObject* name = PyUnicode_FromString(m_methodNames[i]);
    if (name == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SET_ITEM takes over the reference to name, so releasing the list on a later failure
    // releases the names already placed.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), name);
  }
  return list;
}

const VellRttiValue* VellRttiType::FindMember(const char* name) {
  auto it = m_members.find(name);
  return it == m_members.end() ? nullptr : it->second;
}

const VellRttiValue* VellRttiType::Find(const char* name) {
  auto it = m_all.find(name);
  return it == m_all.end() ? nullptr : it->second;
}
