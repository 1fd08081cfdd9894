// The test support classes: their definitions, descriptions and registration.
#include "VellTestClasses.h"

#include "IList.h"
#include "IVellDict.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyExtract.h"
#include "python/VellPythonObject.h"

namespace {

// Builds the data behind the test classes: tables that describe how a structure's fields lie in
// memory, and descriptions that publish the members to Python. The constructors hand each embedded
// structure list its table, since the list knows only its element type and takes field names and
// offsets from the table. One class describes its scalars as members, another publishes the same
// scalars through getter and setter functions, and the third offers one list per element kind.
// File-scope objects at the end register the three classes when the module's static objects are
// constructed. This record without a name ends each field table.
constexpr StructureFieldDescriptor kEnd{nullptr, 0, 0, nullptr};
using Kind = StructureFieldKind;

// The record with a null name ends the table, as in the field tables. The enum field's descriptor
// points here, so the array has to outlive every use of that definition.
const Ve::VarChooser kEnumValues[] = {
    {"ValueOne", 1, ""},
    {"ValueTwo", 2, ""},
    {nullptr, 0, nullptr},
};

}  // namespace

// Offsets are bytes from the start of the element and must follow VellTestStructure. The three
// floats of vecValue start at 8 and take 12 bytes, which gives the asserted size of 20.
const StructureFieldDescriptor kVellTestStructureFields[] = {
    {"intValue", StructureFieldCode(Kind::Int32), 0, nullptr},
    {"floatValue", StructureFieldCode(Kind::Float32), 4, nullptr},
    {"vecValue", StructureFieldCode(Kind::Float32, 3), 8, nullptr},
    kEnd,
};
// The strings start at 8, not 4: the float fills bytes 0 to 3 and padding follows up to the 8-byte
// boundary. Two strings of 8 bytes then end at 24, the asserted size.
const StructureFieldDescriptor kVellTestMixedStructureFields[] = {
    {"float", StructureFieldCode(Kind::Float32), 0, nullptr},
    {"string", StructureFieldCode(Kind::SharedString, 2), 8, nullptr},
    kEnd,
};
const StructureFieldDescriptor kVellTestBoolStructureFields[] = {
    {"bool", StructureFieldCode(Kind::Bool), 0, nullptr},
    kEnd,
};
// Stored exactly like a uint32 field; the value table in the last column is what sets it apart.
const StructureFieldDescriptor kVellTestEnumStructureFields[] = {
    {"enumValue", StructureFieldCode(Kind::Int32, 1, true), 0, kEnumValues},
    kEnd,
};
// Four rows from offset 0 cover the whole 64-byte Matrix, 16 bytes a row.
const StructureFieldDescriptor kVellTestMatrixFields[] = {
    {"matrix", StructureFieldCode(Kind::MatrixRow, 4), 0, nullptr},
    kEnd,
};
// The third argument marks the unsigned variant of the same kind. The byte 0xFF is 255 in this
// list's element type and -1 in the int8 list's.
const StructureFieldDescriptor kVellTestUInt8Fields[] = {
    {"uint8", StructureFieldCode(Kind::Int8, 1, true), 0, nullptr}, kEnd};
const StructureFieldDescriptor kVellTestInt8Fields[] = {
    {"int8", StructureFieldCode(Kind::Int8), 0, nullptr}, kEnd};
const StructureFieldDescriptor kVellTestUInt16Fields[] = {
    {"uint16", StructureFieldCode(Kind::Int16, 1, true), 0, nullptr}, kEnd};
const StructureFieldDescriptor kVellTestInt16Fields[] = {
    {"int16", StructureFieldCode(Kind::Int16), 0, nullptr}, kEnd};
const StructureFieldDescriptor kVellTestUInt32Fields[] = {
    {"uint32", StructureFieldCode(Kind::Int32, 1, true), 0, nullptr}, kEnd};
const StructureFieldDescriptor kVellTestInt32Fields[] = {
    {"int32", StructureFieldCode(Kind::Int32), 0, nullptr}, kEnd};
const StructureFieldDescriptor kVellTestFloat32Fields[] = {
    {"float32", StructureFieldCode(Kind::Float32), 0, nullptr}, kEnd};
// Its list has the same C++ element type as the uint16 list, uint16_t, so this definition alone
// says that the bits are a half float.
const StructureFieldDescriptor kVellTestFloat16Fields[] = {
    {"float16", StructureFieldCode(Kind::Float16), 0, nullptr}, kEnd};
const StructureFieldDescriptor kVellTestStringFields[] = {
    {"string", StructureFieldCode(Kind::SharedString), 0, nullptr}, kEnd};

// ---- VellTestHelperAttributes ---------------------------------------------------------

VellTestHelperAttributes::VellTestHelperAttributes() {
  // The list keeps the pointer, not a copy, so the table needs static storage. Before this call
  // the list has a null definition and a field count of 0.
  myStructureList.SetStructureDefinition(kVellTestStructureFields);
}

VELL_DEFINE_CLASS(VellTestHelperAttributes, "vell", "VellTestHelperAttributes",
                  "VellTestHelperAttributes is used to help test Vell functionality") {
  using C = VellTestHelperAttributes;
  constexpr uint32_t kValue = Ve::EditReadWrite | Ve::EditPersist;
  // Containers leave out the write flag: they are embedded in the owner, and their contents change
  // through their own methods.
  constexpr uint32_t kContainer = Ve::EditRead | Ve::EditPersist;
  c.Interface<C>();  // the class lists itself once more
  c.Member("myString", &C::myString, kValue, "std::string test");
  c.Member("myUnicode", &C::myUnicode, kValue, "std::wstring test");
  c.Member("myBool", &C::myBool, kValue, "bool test");
  c.Member("myInt", &C::myInt, kValue, "int test");
  c.Member("myFloat", &C::myFloat, kValue, "float test");
  c.Member("myDouble", &C::myDouble, kValue, "double test");
  c.Member("myInt64", &C::myInt64, kValue, "int64_t test");
  c.Member("myVector", &C::myVector, kContainer, "vector test").Kind(&IList::IID());
  c.Member("myDict", &C::myDict, kContainer, "dict test").Kind(&IVellDict::IID());
  c.Member("sharedString", &C::sharedString, kValue, "shared string test");
  c.Member("myStructureList", &C::myStructureList, kContainer, "structure list test")
      .Kind(&IVellStructureList::IID());
}

// ---- VellTestHelperProperties -----------------------------------------------------------

namespace {

// The properties read and write the members through the return conversion and the argument
// extraction of typed calls; the value is argument 2.
template <auto Member>
PyObject* GetProperty(PyObject* self) {
  // A null here goes straight back to Python as a failed call, before the member is touched.
  auto* object = VellSelf<VellTestHelperProperties>(self);
  if (!object) return nullptr;
  return VellWrapReturnValueImpl(nullptr, object->*Member);
}

template <auto Member>
PyObject* SetProperty(PyObject* self, PyObject* value) {
  auto* object = VellSelf<VellTestHelperProperties>(self);
  if (!object) return nullptr;
  // The member expression yields a reference, so the reference is stripped to get a real local
  // value. Converting into that local leaves the member as it was when extraction fails.
  std::remove_reference_t<decltype(object->*Member)> converted{};
  if (!VellExtractArgumentImpl(value, converted, 2)) return nullptr;
  object->*Member = std::move(converted);
  Py_RETURN_NONE;
}

}  // namespace

VELL_DEFINE_CLASS(VellTestHelperProperties, "vell", "VellTestHelperProperties",
                  "VellTestHelperProperties is used to help test Vell functionality") {
  using C = VellTestHelperProperties;
  // Unlike the attribute class's scalars, these carry no persist flag.
  constexpr uint32_t kFlags = Ve::EditReadWrite;
  c.Interface<C>();
  // The type constant must agree with the member's C++ type, because the accessors convert by the
  // C++ type alone.
  c.Property("myString", Ve::VarStdString, GetProperty<&C::myString>, SetProperty<&C::myString>,
             kFlags, "std::string test");
  c.Property("myUnicode", Ve::VarStdWString, GetProperty<&C::myUnicode>, SetProperty<&C::myUnicode>,
             kFlags, "std::wstring test");
  c.Property("myBool", Ve::VarBool, GetProperty<&C::myBool>, SetProperty<&C::myBool>, kFlags,
             "bool test");
  c.Property("myInt", Ve::VarInt, GetProperty<&C::myInt>, SetProperty<&C::myInt>, kFlags,
             "int test");
  c.Property("myFloat", Ve::VarFloat, GetProperty<&C::myFloat>, SetProperty<&C::myFloat>, kFlags,
             "float test");
  c.Property("myDouble", Ve::VarDouble, GetProperty<&C::myDouble>, SetProperty<&C::myDouble>,
             kFlags, "double test");
  c.Property("myInt64", Ve::VarInt64, GetProperty<&C::myInt64>, SetProperty<&C::myInt64>, kFlags,
             "int64_t test");
}

// ---- VellTestStructureLists -----------------------------------------------------------

VellTestStructureLists::VellTestStructureLists() {
  // Nothing checks a table against its list's element type, so each pairing here has to be kept
  // right by hand.
  uint8.SetStructureDefinition(kVellTestUInt8Fields);
  int8.SetStructureDefinition(kVellTestInt8Fields);
  uint16.SetStructureDefinition(kVellTestUInt16Fields);
  int16.SetStructureDefinition(kVellTestInt16Fields);
  uint32.SetStructureDefinition(kVellTestUInt32Fields);
  int32.SetStructureDefinition(kVellTestInt32Fields);
  float32.SetStructureDefinition(kVellTestFloat32Fields);
  float16.SetStructureDefinition(kVellTestFloat16Fields);
  string.SetStructureDefinition(kVellTestStringFields);
  mixed.SetStructureDefinition(kVellTestMixedStructureFields);
  matrix.SetStructureDefinition(kVellTestMatrixFields);
  boolean.SetStructureDefinition(kVellTestBoolStructureFields);
  enumeration.SetStructureDefinition(kVellTestEnumStructureFields);
}

VELL_DEFINE_CLASS(VellTestStructureLists, "vell", "VellTestStructureLists", "") {
  using C = VellTestStructureLists;
  constexpr uint32_t kFlags = Ve::EditRead | Ve::EditPersist;
  // One interface serves all the lists, whatever their element type, because IVellStructureList is
  // not a template.
  const Ve::IID* kind = &IVellStructureList::IID();
  c.Interface<C>();
  c.Member("uint8", &C::uint8, kFlags).Kind(kind);
  c.Member("int8", &C::int8, kFlags).Kind(kind);
  c.Member("uint16", &C::uint16, kFlags).Kind(kind);
  c.Member("int16", &C::int16, kFlags).Kind(kind);
  c.Member("uint32", &C::uint32, kFlags).Kind(kind);
  c.Member("int32", &C::int32, kFlags).Kind(kind);
  c.Member("float32", &C::float32, kFlags).Kind(kind);
  c.Member("float16", &C::float16, kFlags).Kind(kind);
  c.Member("string", &C::string, kFlags).Kind(kind);
  c.Member("mixed", &C::mixed, kFlags).Kind(kind);
  c.Member("matrix", &C::matrix, kFlags).Kind(kind);
  // The published name differs from the member's because bool, like enum below, is a C++ keyword.
  c.Member("bool", &C::boolean, kFlags).Kind(kind);
  c.Member("enum", &C::enumeration, kFlags).Kind(kind);
}

namespace {
// Registers the reference-counted object type from the header, not the bare class.
VellRegisterClass s_attributes(VELL_CLASS_REGISTRATION(VellTestHelperAttributesObject, 0));
VellRegisterClass s_properties(VELL_CLASS_REGISTRATION(VellTestHelperPropertiesObject, 0));
VellRegisterClass s_structureLists(VELL_CLASS_REGISTRATION(VellTestStructureListsObject, 0));
}  // namespace
