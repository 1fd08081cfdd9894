// Reflection records: what every engine class says about itself (identifiers, interfaces
// with their part offsets, members, Python methods, parent) and the per-class name index.
// Records are built once, on the first ClassType call, and never move or change afterwards,
// except the live counters and the cached name index.
//
// Python types appear here only as forward declarations: the records hold them, the binding
// (src/vellexposure/python) gives them meaning.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "IRoot.h"
#include "ZorExport.h"

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;
struct PyMethodDef;
typedef PyObject* (*PyCFunction)(PyObject*, PyObject*);
typedef PyObject* (*newfunc)(PyTypeObject*, PyObject*, PyObject*);

namespace Ve {

// Member value type codes. Each code has one handler record (compare, from Python, to Python,
// copy) in the binding; the readers' and writers' property tables use the same codes.
// Codes 18, 19 and 26 to 30 have no handler and no class may declare them.
enum VarType : int32_t {
  VarNone = 0,            // no storage
  VarInt = 1,             // int32_t
  VarFloat = 2,           // float
  VarDouble = 3,          // double
  VarBool = 4,            // bool (one byte)
  VarEmbeddedObject = 5,  // an object embedded in its owner; the member address is the object
  VarObjectRef = 6,       // IRoot* (or an interface pointer) holding one lock
  VarFixedString = 7,     // char[size], zero-terminated
  VarString = 8,          // heap char*, owned, may be null
  VarInt64 = 9,           // int64_t
  VarPyObjectKind = 10,   // the member's own address seen as a Python object
  VarPyObject = 11,       // PyObject*, owned reference, may be null
  VarString2 = 12,        // heap char*, same as VarString
  VarWString = 13,        // heap wchar_t*, owned, may be null
  VarWString2 = 14,       // heap wchar_t*, same as VarWString
  VarFloatVector = 15,    // float[size/4]: a vector, or rows of a matrix with VellMatrixIID
  VarDoubleArray = 16,    // double[size/8]
  VarFloatArray = 17,     // float[size/4]
  VarUnused18 = 18,
  VarUnused19 = 19,
  VarReserved20 = 20,
  VarWeakRef = 21,  // VellWeakRefBase
  VarReserved22 = 22,
  VarStdString = 23,      // std::string
  VarStdWString = 24,     // std::wstring
  VarCustomPersist = 25,  // ICustomPersist byte block, no Python form
  VarUnused26 = 26,
  VarUnused27 = 27,
  VarUnused28 = 28,
  VarUnused29 = 29,
  VarUnused30 = 30,
  VarUInt8 = 31,           // uint8_t
  VarInt16 = 32,           // 16-bit integer, read back zero-extended
  VarScriptCallback = 33,  // VellScriptCallback
  VarSharedString = 34,    // VellSharedStringT<char>
};
inline constexpr int32_t kVarTypeCount = 35;

// Edit flags of a member entry.
enum EditFlags : uint32_t {
  EditRead = 0x1,      // readable from Python
  EditWrite = 0x2,     // writable from Python
  EditNotify = 0x4,    // a change is announced through INotify::OnMemberChanged
  EditHidden = 0x8,    // left out of the name index and of the names listed to Python
  EditPersist = 0x10,  // persisted and copied
  EditIterate = 0x20,  // also selected by the wider filter of the member iteration
  EditReadWrite = EditRead | EditWrite,
};

// One allowed value of a member, or one constant of a published enumeration. Tables end with
// a null name.
struct VarChooser {
  const char* name;
  int64_t value;
  const char* description;
};

// A Python property's accessors: called with the wrapper (and the new value); a null result
// fails (a Python error is set). The setter's non-null result is a new reference (None).
using VarGetter = PyObject* (*)(PyObject* self);
using VarSetter = PyObject* (*)(PyObject* self, PyObject* value);

// The reflection entry of one member. A table ends with an entry whose name is null.
struct VarEntry {
  const char* name;
  int32_t type;     // VarType
  uint32_t offset;  // within the declaring class's part
  uint32_t size;
  const IID* iid;  // object members: required interface; plain values: member kind
  const char* description;
  uint32_t editflags;          // EditFlags
  const VarChooser* choosers;  // null-name-ended, or null
  VarGetter getter;            // non-null: a Python property, not a stored member
  VarSetter setter;

  bool IsProperty() const { return getter != nullptr; }
  // Element counts of array members.
  uint32_t DoubleCount() const { return type == VarDoubleArray ? size / 8 : 1; }
  uint32_t FloatCount() const { return type == VarFloatArray ? size / 4 : 1; }
};

// One interface a class offers: its id and the offset of its part from the class's part.
// A table ends with an entry whose iid is null.
struct InterfaceEntry {
  const IID* iid;
  uint32_t offset;
};

// Signature of a typed Python-facing function (published as "__func_signatures__").
struct FunctionSignature {
  static constexpr int32_t kMaxParameters = 16;
  const char* rtype = nullptr;
  const char* parameters[kMaxParameters] = {};
  int32_t count = 0;
  int32_t optionalCount = 0;

  // The record of a hand-written binding: its result's and its parameters' type texts.
  static FunctionSignature Of(const char* result, std::initializer_list<const char*> types) {
    FunctionSignature s;
    s.rtype = result;
    for (const char* type : types)
      if (s.count < kMaxParameters) s.parameters[s.count++] = type;
    return s;
  }
};
using SignatureMap = std::map<std::string, FunctionSignature>;

}  // namespace Ve

class VellRttiType;

namespace Ve {

// The reflection record of one class (thirteen words, in this order).
struct ClassInfo {
  const Clsid* clsid;
  const IID* iid;                    // named after the class
  const char* description;           // also the Python type's doc string; may be empty
  const InterfaceEntry* interfaces;  // IRoot and the own iid first, both at offset 0
  const VarEntry* members;
  PyMethodDef* methods;  // null-name-ended
  const ClassInfo* parent;
  uint32_t parentOffset;  // of the parent's part within this class's part
  mutable std::atomic<VellRttiType*>
      rtti;  // name index, built on first use (IVellClasses::GetRtti)
  PyTypeObject*
      pyType;  // the first member of the class's binding record (python/VellClassBinding.h)
  mutable std::atomic<int32_t> liveCount;   // live counted objects
  mutable std::atomic<int32_t> liveCount2;  // second counter, always given delta 0
  SignatureMap* signatures;                 // method name -> signature
};

// One entry of a registration list. A list ends with an entry whose info is null.
using ClassFactory = bool (*)(const IID& iid, void** out);
struct ClassRegistration {
  const ClassInfo* info;
  ClassFactory factory;
  uint32_t flags;  // bit 0: do not add the class's type to the Python module
};
inline constexpr uint32_t kRegistrationNoModuleType = 1;

}  // namespace Ve

// The factory of classes that cannot be created by name.
ZOR_API bool ClassRegistrarNullFactory(const Ve::IID& iid, void** out);

// Address of a member: root + part offset + entry offset - offset of the first interface entry.
ZOR_API void* VeMapMemberOffset(IRoot* object, const Ve::VarEntry* entry, const Ve::ClassInfo* info,
                                uint32_t partOffset);

// One entry of a class's name index.
struct VellRttiValue {
  enum Kind : int32_t { Member = 0, PyMethod = 1, PyProperty = 2 };
  const char* name;
  int32_t mType;  // Kind
  union {
    const Ve::VarEntry* var;  // Member, PyProperty
    PyMethodDef* method;      // PyMethod
  };
  uint32_t partOffset;    // of the declaring class's part
  uint32_t memberOffset;  // members: offset from the object's root
};

class IVellRtti {
 public:
  // Names of every Python method of the index, as a new Python list.
  virtual PyObject* GetMethodNames() = 0;
  // Members and properties only.
  virtual const VellRttiValue* FindMember(const char* name) = 0;
  // Members, properties and methods.
  virtual const VellRttiValue* Find(const char* name) = 0;

 protected:
  ~IVellRtti() = default;
};

// A class's name index: derived members before parent members, members and properties before
// methods, class methods before interface methods; hidden members nowhere.
class VellRttiType final : public IVellRtti {
 public:
  ZOR_API explicit VellRttiType(const Ve::ClassInfo* info);

  ZOR_API PyObject* GetMethodNames() override;
  ZOR_API const VellRttiValue* FindMember(const char* name) override;
  ZOR_API const VellRttiValue* Find(const char* name) override;

  // The method names in index order, without Python.
  const std::vector<const char*>& MethodNames() const { return m_methodNames; }

 private:
  struct TextHash {
    size_t operator()(const char* s) const noexcept;
  };
  struct TextEqual {
    bool operator()(const char* a, const char* b) const noexcept;
  };
  using Index = std::unordered_map<const char*, const VellRttiValue*, TextHash, TextEqual>;

  std::vector<VellRttiValue> m_values;  // reserved up front: never reallocated after indexing
  Index m_members;
  Index m_all;
  std::vector<const char*> m_methodNames;
};

// Per-interface Python methods (the IRoot methods, the list methods, ...): every class that
// offers the interface answers them after its own methods. The binding appends them when it
// publishes the module, before the first name index is built.
ZOR_API void VellAddInterfaceMethods(const Ve::IID* iid, PyMethodDef* methods);

// Prepares a class's Python type object: name "module.Class", the set-up chosen by the first of
// IPythonNumeric, IList, IVellDict, IVellStructureList in the interface table, constructor and
// doc. Called while the record is built, typically by a static initialiser, so it must only fill
// the type object: making it ready (PyType_Ready) waits for the Python side.
// Defined once, by the binding (python/VellWrapperType.cpp); a null doc becomes "". The type
// must be the one inside a class's binding record (only the class builder calls it).
ZOR_API void VellInitializePyType(PyTypeObject* type, const Ve::Clsid* clsid, const char* doc,
                                  const Ve::InterfaceEntry* interfaces, newfunc constructor);

// What the object model needs from the Python side, installed by the binding once it is up.
// Until then no object has a wrapper or a deco, so the object model never calls them.
struct VellPythonHooks {
  // Header word 0 of an object being freed: take the deco off the deco map, release its two
  // Python references and free it.
  void (*releaseDeco)(void* deco) = nullptr;
  // Header word 1 of an object that has begun to die, before its destructor runs, or of one
  // freed without Destroy (VellWrapper::Destroy).
  void (*destroyWrapper)(void* wrapper) = nullptr;
  // VellWrapObjectForPython: a new reference to the object's one wrapper.
  PyObject* (*wrapObject)(IRoot* object) = nullptr;
};
ZOR_API void VellSetPythonHooks(const VellPythonHooks& hooks);
ZOR_API const VellPythonHooks& VellGetPythonHooks();
