// Building a class's reflection record: the tables are collected in declaration order and
// sealed into storage that never moves and lives for the process (records, Python types and
// name indexes point into it until the very end, so it is never freed).
#include <Python.h>

#include <cstring>
#include <vector>

#include "VellClass.h"
#include "ZORMemory.h"
#include "ZorAssert.h"
#include "python/VellClassBinding.h"

namespace Ve {

// Collects a class's interfaces, members, methods and signatures in growing vectors, then seals
// them into one ClassInfo that is read through plain pointers. The constructor and the Add calls
// fill the storage, MemberRef amends an entry already added, and Finish terminates the tables,
// takes their addresses and detaches the storage from the builder. Nothing may be added or amended
// after Finish, because the builder then has no storage. VeMapMemberOffset later turns the
// recorded offsets into a member's address.
struct ClassBuilderBase::Storage {
  ClassInfo info{};
  std::vector<InterfaceEntry> interfaces;
  std::vector<VarEntry> members;
  std::vector<PyMethodDef> methods;
  SignatureMap signatures;
  VellBinding::ClassBinding binding;  // the class's Python type and its binding record
  const char* description = "";
};

ClassBuilderBase::ClassBuilderBase(const Clsid* clsid, const IID* iid, const char* description,
                                   uint32_t rootOffset)
    : m_storage(new Storage) {
  m_storage->info.clsid = clsid;
  m_storage->info.iid = iid;
  m_storage->description = description ? description : "";
  // The IRoot entry must stay first: VeMapMemberOffset and VellSelf read interfaces[0].offset to
  // get from an object's root back to its start.
  m_storage->interfaces.push_back({&IRoot::IID(), rootOffset});
  m_storage->interfaces.push_back({iid, rootOffset});
}

// A builder that was not finished (its description threw) takes its storage with it.
ClassBuilderBase::~ClassBuilderBase() {
  delete m_storage;
}

void ClassBuilderBase::AddInterface(const IID* iid, uint32_t offset) {
  m_storage->interfaces.push_back({iid, offset});
}

// The offset is the distance from this class's part to its parent's; walks up the chain add it at
// each step.
void ClassBuilderBase::SetParent(const ClassInfo* parent, uint32_t offset) {
  m_storage->info.parent = parent;
  m_storage->info.parentOffset = offset;
}

MemberRef ClassBuilderBase::AddMember(const char* name, int32_t type, uint32_t offset,
                                      uint32_t size, const IID* iid, uint32_t editflags,
                                      const char* description) {
  m_storage->members.push_back({name, type, offset, size, iid, description ? description : "",
                                editflags, nullptr, nullptr, nullptr});
  // The reference holds an index, not a pointer, because a later push_back may move the vector's
  // entries.
  return MemberRef(*this, m_storage->members.size() - 1);
}

MemberRef ClassBuilderBase::AddProperty(const char* name, int32_t type, VarGetter getter,
                                        VarSetter setter, uint32_t editflags,
                                        const char* description) {
  m_storage->members.push_back({name, type, 0, 0, nullptr, description ? description : "",
                                editflags, nullptr, getter, setter});
  return MemberRef(*this, m_storage->members.size() - 1);
}

void ClassBuilderBase::AddMethod(const char* name, PyCFunction function, const char* doc,
                                 const FunctionSignature* signature) {
  m_storage->methods.push_back({name, function, METH_VARARGS, doc});
  // The signature is copied under the method's name, so adding the same name again replaces it,
  // while the method table keeps both rows.
  if (signature != nullptr) {
    m_storage->signatures[name] = *signature;
  }
}

VarEntry& ClassBuilderBase::Entry(size_t index) {
  return m_storage->members[index];
}

const ClassInfo* ClassBuilderBase::Finish(newfunc pyNew) {
  Storage* s = m_storage;
  // Detaching the storage first keeps the builder's destructor from deleting what the returned
  // record points into.
  m_storage = nullptr;

  // The empty rows end the tables for readers that have no count. They must be added before any
  // data() call below, since a push_back may reallocate and leave the stored pointers dangling.
  s->interfaces.push_back({nullptr, 0});
  s->members.push_back({});
  s->methods.push_back({nullptr, nullptr, 0, nullptr});

  PyTypeObject* type = &s->binding.type;
  std::memset(static_cast<void*>(type), 0, sizeof(*type));
  Py_SET_TYPE(reinterpret_cast<PyObject*>(type), &PyType_Type);
  VellInitializePyType(type, s->info.clsid, s->description, s->interfaces.data(), pyNew);

  ClassInfo& info = s->info;
  info.description = s->description;
  info.interfaces = s->interfaces.data();
  info.members = s->members.data();
  info.methods = s->methods.data();
  info.rtti.store(nullptr, std::memory_order_relaxed);
  info.pyType = type;
  info.liveCount.exchange(0);
  info.liveCount2.exchange(0);
  info.signatures = &s->signatures;
  return &info;
}

MemberRef& MemberRef::Choosers(const VarChooser* choosers) {
  m_builder.Entry(m_index).choosers = choosers;
  return *this;
}

MemberRef& MemberRef::Kind(const IID* iid) {
  m_builder.Entry(m_index).iid = iid;
  return *this;
}

MemberRef& MemberRef::Flags(uint32_t editflags) {
  m_builder.Entry(m_index).editflags = editflags;
  return *this;
}

}  // namespace Ve

bool ClassRegistrarNullFactory(const Ve::IID&, void** out) {
  if (out != nullptr) {
    *out = nullptr;
  }
  return false;
}

// Steps back from the root to the object's start, then forward to the member. With a root offset
// of 8, a partOffset of 16 and an entry offset of 24, the result is root + 32. The info must be
// that of the object's own class, not of a parent.
void* VeMapMemberOffset(IRoot* object, const Ve::VarEntry* entry, const Ve::ClassInfo* info,
                        uint32_t partOffset) {
  return reinterpret_cast<char*>(object->GetRoot()) + partOffset + entry->offset -
         info->interfaces[0].offset;
}
