// The black writer. Bodies are written in place into one buffer: a body's length word is
// reserved before it and patched once its members are written, so nesting copies nothing.
// The tables are emitted ahead of the objects, when they are complete.
#include "serialisation/BlackWriter.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cwchar>

#include "ICustomPersist.h"
#include "IVellStructureList.h"
#include "PlatformUtf16.h"
#include "python/VellModuleRegistry.h"
#include "serialisation/SerialisationTexts.h"

using namespace SerialisationText;

namespace {

// Turns an object graph into one block of bytes and hands it to a stream. WriteObject starts the
// walk with WriteReference, which numbers an object and, on first meeting, lets WriteIRootClass
// append its body to m_body; texts pass through Intern and leave a 16-bit index in the body.
// WriteFile runs after the walk because the tables stand before the objects and are complete only
// then. Text indexes, object ids and the name cache belong to a single write and are cleared
// before and after it, while the two tables stay readable until the next write.
constexpr size_t kKeptBody = size_t{16} << 20;

PyObject* GetCurrentVersion(PyObject*) {
  return PyLong_FromLong(kBlackVersion);
}

// Starts from the signature deduced from the method and replaces the text of one parameter, so the
// rest follows the C++ declaration by itself.
Ve::FunctionSignature WriteToFileSignature() {
  Ve::FunctionSignature s = VellSignatureOf<&BlackWriter::PyWriteObjectToFile>();
  s.parameters[1] = "basestring";
  return s;
}

// The byte ranges of an element that its fields cover, in offset order.
std::vector<std::pair<uint32_t, uint32_t>> CoveredRanges(IVellStructureList* list,
                                                         uint32_t elementSize) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (const StructureFieldDescriptor* f = list->GetStructureDefinition(); f && f->name; ++f) {
    const uint32_t size =
        StructureFieldComponents(f->typeCode) *
        kStructureComponentSize[static_cast<uint32_t>(StructureFieldKindOf(f->typeCode))];
    // A field that starts outside the element is dropped and one that runs over its end is cut:
    // with 20-byte elements, 16 bytes at offset 16 become 4. The copy in WriteStructureList relies
    // on this to stay inside its element.
    if (f->offset < elementSize)
      ranges.emplace_back(f->offset, std::min(size, elementSize - f->offset));
  }
  return ranges;
}

}  // namespace

VELL_DEFINE_CLASS(BlackWriter, "vell", "BlackWriter",
                  "BlackWriter writes vell objects to black files.") {
  using C = BlackWriter;
  c.Parent<IRootWriter>();
  c.Method("WriteObjectToStream", VellTypedMethod<&C::PyWriteObjectToStream>,
           "Writes a binary representation of an object to the given stream.\n:param obj: The "
           "object to write\n:param stream: An IVellStream object\n",
           &VellSignatureOf<&C::PyWriteObjectToStream>());
  // Static because its address is passed on, so it has to outlive this function.
  static const Ve::FunctionSignature s_toFile = WriteToFileSignature();
  c.Method("WriteObjectToFile", VellTypedMethod<&C::PyWriteObjectToFile>,
           "Writes a binary representation of an object to the given file.\n:param obj: The "
           "object to write\n:param filename: The name of the file\n",
           &s_toFile);
  c.Method("GetStrings", VellTypedMethod<&C::PyGetStrings>, "Get the list of all strings stored.",
           &VellSignatureOf<&C::PyGetStrings>());
  c.Method("GetWStrings", VellTypedMethod<&C::PyGetWStrings>,
           "Get the list of all wide strings stored.", &VellSignatureOf<&C::PyGetWStrings>());
  c.Property("currentVersion", Ve::VarInt, GetCurrentVersion, nullptr, Ve::EditRead,
             "The version number of black files written.");
}

namespace {
using BlackWriterObject = RootRefLockWR<BlackWriter>;
VellRegisterClass s_registration(VELL_CLASS_REGISTRATION(BlackWriterObject, 0));
}  // namespace

VellFailureText BlackWriter::PyWriteObjectToStream(IRoot* object, VellStreamArgument stream) {
  return {WriteObject(object, stream.stream)};
}

VellFailureText BlackWriter::PyWriteObjectToFile(IRoot* object, std::wstring path) {
  return {WriteObjectToFile(object, path)};
}

// The text tables are left out on purpose: GetStrings and GetWStrings read them after a write.
// WriteObject empties them itself, together with this call, since an index kept without its table
// would refer to texts that are gone.
void BlackWriter::Clear() {
  stringIndex.clear();
  wstringIndex.clear();
  objectIds.clear();
  for (NameSlot& slot : m_nameSlots) slot = NameSlot{};
  m_body.clear();
  // The buffer is kept for the next write unless it grew large.
  if (m_body.capacity() > kKeptBody) m_body.shrink_to_fit();
}

// The walk comes first and its errors are looked at afterwards, so a graph that fails sends no
// bytes to the stream. A null object is valid and gives an object stream holding just the id 0.
std::string BlackWriter::WriteObject(IRoot* object, IVellStream* stream) {
  stringTable.clear();
  wstringTable.clear();
  Clear();
  WriteReference(object);
  if (!stream)
    SetWriteError(kNoStream);
  else if (!WriteFailed() && !WriteFile(stream))
    SetWriteError(kStreamRefused);
  Clear();
  return TakeWriteResult();
}

// Header, both tables and the objects; false when the stream takes fewer bytes than given.
bool BlackWriter::WriteFile(IVellStream* stream) {
  std::string texts;
  const uint16_t count = static_cast<uint16_t>(stringTable.size());
  texts.append(reinterpret_cast<const char*>(&count), 2);
  for (const std::string& text : stringTable) texts.append(text.c_str(), text.size() + 1);
  std::string wide;
  const uint16_t wideCount = static_cast<uint16_t>(wstringTable.size());
  wide.append(reinterpret_cast<const char*>(&wideCount), 2);
  for (const std::wstring& text : wstringTable) {
    PlatformAppendUtf16Le(text, wide);
    wide.append(2, '\0');
  }
  // Returns true although nothing was sent: false would make WriteObject report a refusing stream
  // over the error set here.
  if (texts.size() > UINT32_MAX || wide.size() > UINT32_MAX) {
    SetWriteError(kBodyTooLarge);
    return true;
  }
  std::string header;
  auto word = [&header](uint32_t value) {
    header.append(reinterpret_cast<const char*>(&value), 4);
  };
  word(kBlackMagic);
  word(kBlackVersion);
  // The size covers the count word and the terminators too. The texts "a" and "bc" give 2 + 2 + 3
  // = 7.
  word(static_cast<uint32_t>(texts.size()));
  const uint32_t wideSize = static_cast<uint32_t>(wide.size());
  auto put = [stream](const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      // The stream takes a signed 32-bit length, so larger parts go out in several pieces.
      const int32_t chunk = static_cast<int32_t>(std::min<size_t>(bytes.size() - at, INT32_MAX));
      if (stream->Write(bytes.data() + at, chunk) != chunk) return false;
      at += static_cast<size_t>(chunk);
    }
    return true;
  };
  return put(header) && put(texts) &&
         put(std::string(reinterpret_cast<const char*>(&wideSize), 4)) && put(wide) && put(m_body);
}

// Gives equal texts one index, numbered by first use: "a", "b", "a" yields 0, 1, 0. When the table
// is full the returned 0 is a mere filler; the recorded error keeps WriteObject from writing the
// file.
template <class Map, class Table, class Text>
uint16_t BlackWriter::Intern(Map& index, Table& table, Text text) {
  if (auto it = index.find(text); it != index.end()) return it->second;
  if (table.size() > UINT16_MAX) {
    SetWriteError(kTooManyTexts);
    return 0;
  }
  const auto i = static_cast<uint16_t>(table.size());
  index.emplace(text, i);
  table.emplace_back(text);
  return i;
}

uint16_t BlackWriter::AddString(const char* text) {
  return Intern(stringIndex, stringTable, std::string_view(text ? text : ""));
}

uint16_t BlackWriter::AddWString(const wchar_t* text) {
  return Intern(wstringIndex, wstringTable, std::wstring_view(text ? text : L""));
}

// The address picks the slot and must match exactly for its index to be reused. On a miss
// AddString finds or adds the text, so two names competing for a slot cost a lookup but still get
// the right index.
void BlackWriter::WriteMemberName(const char* name) {
  NameSlot& slot = m_nameSlots[(reinterpret_cast<uintptr_t>(name) >> 3) % kNameSlots];
  if (slot.name != name) slot = NameSlot{name, AddString(name)};
  Emit(slot.index);
}

void BlackWriter::WriteFloatArray(const float* values, uint32_t count) {
  Emit(values, size_t{count} * sizeof(float));
}

void BlackWriter::WriteFloatMatrix(const float* values, uint32_t rows, uint32_t columns) {
  WriteFloatArray(values, rows * columns);
}

// A block that is refused or null is still written as a member, with size 0 and no bytes. Data
// that was handed out is released even then.
void BlackWriter::WriteBinaryBlock(ICustomPersist* object, const char* memberName) {
  const void* data = nullptr;
  uint32_t size = 0;
  if (!object->GetBlock(memberName, &data, &size) || !data) size = 0;
  WriteMemberName(memberName);
  Emit(size);
  Emit(data, size);
  if (data) object->ReleaseBlock(data);
}

// Identity is taken from GetRoot, so an object reached through different interfaces keeps one id.
// The id is entered before the body is written, which ends cycles: if A holds B and B holds A, the
// stream has id 1, A's body, within it id 2 and B's body, and there id 1 alone. Id 0 stands for
// null.
void BlackWriter::WriteReference(IRoot* object) {
  if (!object) return Emit(uint32_t{0});
  IRoot* identity = object->GetRoot();
  auto [it, added] = objectIds.try_emplace(identity, static_cast<uint32_t>(objectIds.size() + 1));
  Emit(it->second);
  if (added) WriteIRootClass(identity, nullptr);
}

void BlackWriter::WriteIRootClass(IRoot* object, IRoot* defaults) {
  const size_t at = m_body.size();
  m_body.append(4, '\0');
  WriteMemberName(object->ClassType()->clsid->GetName());
  WriteMembers(object, defaults);
  // The length leaves out its own 4 bytes but counts the class name index: a body with one 32-bit
  // member has 2 + 2 + 4 = 8. It is patched by offset because m_body may have moved while growing.
  const size_t length = m_body.size() - at - 4;
  if (length > UINT32_MAX) return SetWriteError(kBodyTooLarge);
  const auto word = static_cast<uint32_t>(length);
  std::memcpy(&m_body[at], &word, 4);
}

void BlackWriter::WriteStructureList(IVellStructureList* list) {
  const int32_t count = list->Count();
  const int32_t elementSize = list->GetElementSize();
  if (elementSize > UINT16_MAX) return SetWriteError(kElementTooLarge);
  Emit(count);
  Emit(static_cast<uint16_t>(elementSize));
  const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(elementSize);
  if (bytes == 0) return;
  // Bytes no field covers stay zero: padding never carries heap contents into a file.
  const size_t at = m_body.size();
  m_body.append(bytes, '\0');
  char* copy = m_body.data() + at;
  // Elements are read as one contiguous block from the first one on. The empty list has returned
  // above, so element 0 exists.
  const auto* elements = static_cast<const char*>(list->GetAt(0));
  const auto ranges = CoveredRanges(list, static_cast<uint32_t>(elementSize));
  for (int32_t i = 0; i < count; ++i) {
    const size_t base = static_cast<size_t>(i) * static_cast<size_t>(elementSize);
    for (const auto& [offset, size] : ranges)
      std::memcpy(copy + base + offset, elements + base + offset, size);
  }
  ReplaceStringsInStructureList(list, copy);
}

// Works on the copy, so the live list keeps its pointers. Adding texts does not touch m_body, and
// the copy pointing into it therefore stays valid throughout.
void BlackWriter::ReplaceStringsInStructureList(IVellStructureList* list, char* copy) {
  const size_t count = static_cast<size_t>(list->Count());
  const size_t elementSize = static_cast<size_t>(list->GetElementSize());
  for (const StructureFieldDescriptor* f = list->GetStructureDefinition(); f && f->name; ++f) {
    if (StructureFieldKindOf(f->typeCode) != StructureFieldKind::SharedString) continue;
    const size_t slots = StructureFieldComponents(f->typeCode);
    for (size_t i = 0; i < count; ++i) {
      for (size_t j = 0; j < slots; ++j) {
        const size_t at = i * elementSize + f->offset + 8 * j;
        // Ends at the first slot that would cross into the next element: with 12-byte elements and
        // slots from offset 0, the second would cover bytes 8 to 16 and is left alone.
        if (at + 8 > (i + 1) * elementSize) break;
        const char* text;
        std::memcpy(&text, copy + at, sizeof(text));
        const uint16_t index = AddString(text);
        std::memset(copy + at, 0, 8);
        std::memcpy(copy + at, &index, 2);
      }
    }
  }
}
