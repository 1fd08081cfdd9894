// Declaring an engine class: identifiers, reflection record, IRoot adapters and factory.
//
// How to declare a class
// ----------------------
// 1. Interfaces derive from IRoot (or from another interface) and name themselves:
//
//        class IAnimal : public IRoot {
//        public:
//            VELL_INTERFACE_ID(IAnimal)
//            virtual int32_t Legs() = 0;
//        };
//
// 2. The class derives from its interfaces (the first one is its primary part, at offset 0)
//    and opens its body with VELL_CLASS(Class, PrimaryBase). PrimaryBase is the first base:
//    an interface, or a parent class declared the same way. The class stays abstract; the
//    IRoot operations come from the adapter it is created with (step 4).
//
//        class VellCat : public IAnimal, public IPet {
//            VELL_CLASS(VellCat, IAnimal)
//        public:
//            int32_t Legs() override { return mLegs; }
//            int32_t mLegs = 4;
//            std::string mName;
//            static PyObject* PyPurr(PyObject* self, PyObject* args);
//        };
//
// 3. In one .cpp, VELL_DEFINE_CLASS(Class, "module", "Name", "description") followed by the
//    body of the class's description, in declaration order. `c` is the builder:
//
//        VELL_DEFINE_CLASS(VellCat, "zoo", "Cat", "A cat.")
//        {
//            c.Parent<VellAnimal>();           // only when the class derives from another class
//            c.Interface<IPet>();              // every further interface (IRoot and the class's
//                                              // own id are listed automatically)
//            c.Member("legs", &VellCat::mLegs, Ve::EditReadWrite | Ve::EditPersist, "Leg count");
//            c.Member("name", &VellCat::mName, Ve::EditReadWrite, "Its name");
//            c.Member("pos", &VellCat::mPos, Ve::VarFloatVector, Ve::EditRead, "Position")
//                .Kind(&VellDirectionIID);      // explicit type code, member-kind id
//            c.Member("mood", &VellCat::mMood, Ve::EditReadWrite, "Mood").Choosers(kMoods);
//            c.Property("age", Ve::VarInt, &GetAge, &SetAge, Ve::EditReadWrite, "Computed");
//            c.Method("Purr", &VellCat::PyPurr, "Purrs.");
//        }
//
//    The type code of a member is deduced from its C++ type (int32_t, float, double, bool,
//    int64_t, uint8_t, int16_t/uint16_t, char[N], char*, wchar_t*, float[N], double[N],
//    std::string, std::wstring, PyObject*, VellSharedStringT<char>, VellWeakRef<I>, I* and
//    VellSmartPtr<I> for an interface I, embedded IRoot objects); give it explicitly where the
//    deduction is ambiguous or not possible (VarString2, VarFloatArray, VarScriptCallback...).
//    Offsets come from the member pointers and the base-part offsets from the compiler, so
//    classes with several bases need no hand-written offsets.
//
// 4. Choose how instances live and register the class, in the same .cpp. A library class goes
//    into the module's class list (registered with the registry at load and published to
//    Python; see python/VellModuleRegistry.h); other code registers its own zero-ended list
//    with VeClasses->RegisterClass(list), a list that must outlive its registration:
//
//        using VellCatObject = RootRefLockWR<VellCat>;        // counted, weakly referencable
//        static VellRegisterClass s_cat(VELL_CLASS_REGISTRATION(VellCatObject, 0));
//
//    Native code creates instances with VellCreateInstance(VellCat::Clsid(), IAnimal::IID(),
//    (void**)&p), or VellNew<VellCatObject>() for a direct, typed creation (lock count 1);
//    static singletons are RootNoLock<T> objects, embedded members RootParentLockWR<T>
//    constructed with the owner's IRoot.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "IRoot.h"
#include "IVellClasses.h"
#include "VellIdentifiers.h"
#include "VellReflection.h"
#include "VellRootAdapters.h"

template <class T>
class VellSharedStringT;
template <class T>
class VellSmartPtr;
template <class T>
class VellWeakRef;
class VellWeakRefBase;

// The PyNew of every exposed class (a new reference; null with a Python error set).
ZOR_API PyObject* VellCreateInstanceFromPython(const Ve::Clsid& clsid, PyObject* args,
                                               PyObject* kwargs);

namespace Ve {

namespace Detail {

template <class T>
concept DeclaredClass = requires {
  typename T::VellPrimaryInterface;
};

template <class B>
struct PrimaryInterfaceOf {
  using type = B;
};
template <DeclaredClass B>
struct PrimaryInterfaceOf<B> {
  using type = typename B::VellPrimaryInterface;
};

// Address arithmetic on a fake, well-aligned address: the upcast adds the compiler's base
// offset and touches no memory.
inline constexpr uintptr_t kProbeAddress = 0x10000;
template <class Derived, class Base>
uint32_t BaseOffset() {
  Derived* probe = reinterpret_cast<Derived*>(kProbeAddress);
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(static_cast<Base*>(probe)) -
                               kProbeAddress);
}

template <class M>
struct InterfaceOfPointer {
  using type = void;
};

template <class M>
struct VarTypeOf {
  static constexpr int32_t value = -1;
};
template <>
struct VarTypeOf<int32_t> {
  static constexpr int32_t value = VarInt;
};
template <>
struct VarTypeOf<float> {
  static constexpr int32_t value = VarFloat;
};
template <>
struct VarTypeOf<double> {
  static constexpr int32_t value = VarDouble;
};
template <>
struct VarTypeOf<bool> {
  static constexpr int32_t value = VarBool;
};
template <>
struct VarTypeOf<int64_t> {
  static constexpr int32_t value = VarInt64;
};
template <>
struct VarTypeOf<uint8_t> {
  static constexpr int32_t value = VarUInt8;
};
template <>
struct VarTypeOf<int16_t> {
  static constexpr int32_t value = VarInt16;
};
template <>
struct VarTypeOf<uint16_t> {
  static constexpr int32_t value = VarInt16;
};
template <>
struct VarTypeOf<char*> {
  static constexpr int32_t value = VarString;
};
template <>
struct VarTypeOf<wchar_t*> {
  static constexpr int32_t value = VarWString;
};
template <>
struct VarTypeOf<std::string> {
  static constexpr int32_t value = VarStdString;
};
template <>
struct VarTypeOf<std::wstring> {
  static constexpr int32_t value = VarStdWString;
};
template <>
struct VarTypeOf<PyObject*> {
  static constexpr int32_t value = VarPyObject;
};
template <>
struct VarTypeOf<VellSharedStringT<char>> {
  static constexpr int32_t value = VarSharedString;
};
template <>
struct VarTypeOf<VellWeakRefBase> {
  static constexpr int32_t value = VarWeakRef;
};
template <size_t N>
struct VarTypeOf<char[N]> {
  static constexpr int32_t value = VarFixedString;
};
template <size_t N>
struct VarTypeOf<float[N]> {
  static constexpr int32_t value = VarFloatVector;
};
template <size_t N>
struct VarTypeOf<double[N]> {
  static constexpr int32_t value = VarDoubleArray;
};
template <class I>
requires std::is_base_of_v<IRoot, I>
struct VarTypeOf<I*> {
  static constexpr int32_t value = VarObjectRef;
  using Interface = I;
};
template <class I>
struct VarTypeOf<VellSmartPtr<I>> {
  static constexpr int32_t value = VarObjectRef;
  using Interface = I;
};
template <class I>
struct VarTypeOf<VellWeakRef<I>> {
  static constexpr int32_t value = VarWeakRef;
  using Interface = I;
};
template <class M>
requires(std::is_class_v<M>&& std::is_base_of_v<IRoot, M>) struct VarTypeOf<M> {
  static constexpr int32_t value = VarEmbeddedObject;
};

// The interface an object member must offer: none for IRoot itself.
template <class M>
const IID* RequiredInterface() {
  if constexpr (requires { typename VarTypeOf<M>::Interface; }) {
    using I = typename VarTypeOf<M>::Interface;
    if constexpr (!std::is_same_v<I, IRoot>) {
      return &I::IID();
    }
  }
  return nullptr;
}

}  // namespace Detail

class ClassBuilderBase;

// Fluent set-up of the member just added.
class MemberRef {
 public:
  MemberRef(ClassBuilderBase& builder, size_t index) : m_builder(builder), m_index(index) {}
  ZOR_API MemberRef& Choosers(const VarChooser* choosers);
  // Member-kind id of a plain value, or the interface an object member must offer.
  ZOR_API MemberRef& Kind(const IID* iid);
  ZOR_API MemberRef& Flags(uint32_t editflags);

 private:
  ClassBuilderBase& m_builder;
  size_t m_index;
};

// The part of the record builder that does not depend on the class.
class ClassBuilderBase {
 public:
  ZOR_API ClassBuilderBase(const Clsid* clsid, const IID* iid, const char* description,
                           uint32_t rootOffset);
  ZOR_API ~ClassBuilderBase();
  ClassBuilderBase(const ClassBuilderBase&) = delete;
  ClassBuilderBase& operator=(const ClassBuilderBase&) = delete;

  ZOR_API void AddInterface(const IID* iid, uint32_t offset);
  ZOR_API void SetParent(const ClassInfo* parent, uint32_t offset);
  ZOR_API MemberRef AddMember(const char* name, int32_t type, uint32_t offset, uint32_t size,
                              const IID* iid, uint32_t editflags, const char* description);
  ZOR_API MemberRef AddProperty(const char* name, int32_t type, VarGetter getter, VarSetter setter,
                                uint32_t editflags, const char* description);
  ZOR_API void AddMethod(const char* name, PyCFunction function, const char* doc,
                         const FunctionSignature* signature);
  // Seals the tables (they never move afterwards) and prepares the Python type.
  ZOR_API const ClassInfo* Finish(newfunc pyNew);

  VarEntry& Entry(size_t index);

 private:
  struct Storage;
  Storage* m_storage;
};

template <class T>
class ClassBuilder : public ClassBuilderBase {
 public:
  using ClassBuilderBase::ClassBuilderBase;

  template <class P>
  void Parent() {
    SetParent(P::ClassType_(), Detail::BaseOffset<T, P>());
  }

  template <class I>
  void Interface() {
    AddInterface(&I::IID(), Detail::BaseOffset<T, I>());
  }

  // Type code deduced from the member's C++ type.
  template <class M, class C>
  MemberRef Member(const char* name, M C::*member, uint32_t editflags,
                   const char* description = "") {
    constexpr int32_t type = Detail::VarTypeOf<std::remove_cv_t<M>>::value;
    static_assert(type >= 0, "no value type code for this member type: give it explicitly");
    return AddMember(name, type, OffsetOf(member), sizeof(M),
                     Detail::RequiredInterface<std::remove_cv_t<M>>(), editflags, description);
  }

  template <class M, class C>
  MemberRef Member(const char* name, M C::*member, VarType type, uint32_t editflags,
                   const char* description = "") {
    return AddMember(name, type, OffsetOf(member), sizeof(M),
                     Detail::RequiredInterface<std::remove_cv_t<M>>(), editflags, description);
  }

  MemberRef Property(const char* name, VarType type, VarGetter getter, VarSetter setter,
                     uint32_t editflags, const char* description = "") {
    return AddProperty(name, type, getter, setter, editflags, description);
  }

  void Method(const char* name, PyCFunction function, const char* doc = "",
              const FunctionSignature* signature = nullptr) {
    AddMethod(name, function, doc, signature);
  }

  static const ClassInfo* Build(const char* description) {
    const uint32_t rootOffset = Detail::BaseOffset<T, typename T::VellPrimaryInterface>();
    ClassBuilder<T> builder(&T::Clsid(), &T::IID(), description, rootOffset);
    T::DescribeClass(builder);
    return builder.Finish(&T::PyNew);
  }

 private:
  // A data-member pointer is its byte offset in this ABI; converting to the class's own
  // member pointer adds the offset of the base that declares the member.
  template <class M, class C>
  static uint32_t OffsetOf(M C::*member) {
    M T::*own = member;
    static_assert(sizeof(own) == sizeof(ptrdiff_t));
    return static_cast<uint32_t>(std::bit_cast<ptrdiff_t>(own));
  }
};

}  // namespace Ve

// Opens the body of an engine class: the static accessors every class provides.
#define VELL_CLASS(ClassName, PrimaryBase)                                                   \
 public:                                                                                     \
  using VellPrimaryInterface = typename ::Ve::Detail::PrimaryInterfaceOf<PrimaryBase>::type; \
  static const ::Ve::Clsid& Clsid();                                                         \
  static const ::Ve::IID& IID();                                                             \
  static const ::Ve::ClassInfo* ClassType_();                                                \
  static const ::Ve::ClassInfo* ExposeToVell() {                                             \
    return ClassType_();                                                                     \
  }                                                                                          \
  const ::Ve::ClassInfo* ClassType() override {                                              \
    return ClassType_();                                                                     \
  }                                                                                          \
  IRoot* GetRawRoot() {                                                                      \
    return static_cast<IRoot*>(static_cast<VellPrimaryInterface*>(this));                    \
  }                                                                                          \
  static PyObject* PyNew(PyTypeObject*, PyObject* args, PyObject* kwargs) {                  \
    return VellCreateInstanceFromPython(Clsid(), args, kwargs);                              \
  }                                                                                          \
  static void DescribeClass(::Ve::ClassBuilder<ClassName>& c);                               \
                                                                                             \
 private:

// Defines the accessors and opens the body of the class's description (see the how-to).
#define VELL_DEFINE_CLASS(ClassName, ModuleName, RegisteredName, Description) \
  VELL_DEFINE_CLASS_WITH_IID(ClassName, ModuleName, RegisteredName, RegisteredName, Description)

// The same for a class whose own interface identifier is not its name.
#define VELL_DEFINE_CLASS_WITH_IID(ClassName, ModuleName, RegisteredName, OwnIID, Description) \
  const ::Ve::Clsid& ClassName::Clsid() {                                                      \
    static const ::Ve::Clsid s_clsid(ModuleName, RegisteredName);                              \
    return s_clsid;                                                                            \
  }                                                                                            \
  const ::Ve::IID& ClassName::IID() {                                                          \
    static const ::Ve::IID s_iid(OwnIID);                                                      \
    return s_iid;                                                                              \
  }                                                                                            \
  const ::Ve::ClassInfo* ClassName::ClassType_() {                                             \
    static const ::Ve::ClassInfo* const s_info =                                               \
        ::Ve::ClassBuilder<ClassName>::Build(Description);                                     \
    return s_info;                                                                             \
  }                                                                                            \
  void ClassName::DescribeClass([[maybe_unused]] ::Ve::ClassBuilder<ClassName>& c)

// A registration record for a composed class (RootRefLock<T>, RootRefLockWR<T>, ...).
#define VELL_CLASS_REGISTRATION(Composed, Flags)                 \
  ::Ve::ClassRegistration {                                      \
    Composed::ClassType_(), &VellClassFactory<Composed>, (Flags) \
  }
