// The black reader. Every read is checked against the end of the object stream in size_t
// offsets before anything is copied or allocated, so a damaged or hostile file gives a clean
// error, never a read past the block or an allocation larger than the file.
#include "serialisation/BlackReader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ICustomPersist.h"
#include "IList.h"
#include "IVellDict.h"
#include "IVellObjectProxy.h"
#include "IVellPaths.h"
#include "IVellStructureList.h"
#include "PlatformFile.h"
#include "PlatformUtf16.h"
#include "VellSharedString.h"
#include "ZORMemory.h"
#include "diagnostics/TaskletZones.h"
#include "serialisation/SerialisationZone.h"
#include "python/VellCopier.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPythonInterfaces.h"
#include "python/VellQueried.h"
#include "serialisation/ReaderTasklets.h"
#include "serialisation/SerialisationTexts.h"

using namespace SerialisationText;

namespace {

constexpr const char* kSourceFile = "BlackReader.cpp";

[[noreturn, gnu::cold]] void Fail(const char* text) {
  throw IRootReaderException(text);
}

[[noreturn, gnu::cold]] void Fail(const char* prefix, const char* name) {
  throw IRootReaderException(std::string(prefix) + name);
}

char* Allocate(size_t size, const char* tag) {
  return static_cast<char*>(ZORMallocWithTracking(size ? size : 1, tag, kSourceFile, __LINE__));
}

void FreeBlock(char*& block, size_t& size) {
  ZORFreeWithTracking(block);
  block = nullptr;
  size = 0;
}

// Reads exactly size bytes (a stream's 32-bit reads, in pieces).
bool ReadExactly(IZorStream* stream, void* out, size_t size) {
  auto* bytes = static_cast<char*>(out);
  while (size > 0) {
    const int32_t chunk = static_cast<int32_t>(std::min<size_t>(size, INT32_MAX));
    if (stream->Read(bytes, chunk) != chunk) return false;
    bytes += chunk;
    size -= static_cast<size_t>(chunk);
  }
  return true;
}

template <class T>
bool ReadWord(IZorStream* stream, T& out) {
  return ReadExactly(stream, &out, sizeof(T));
}

// A table's length word and count; false unless the length holds the count and fits in the
// stream. *size is the byte count of the texts that follow.
bool ReadTableHead(IZorStream* stream, uint16_t& count, size_t& size) {
  uint32_t length = 0;
  const int32_t streamSize = stream->GetSize();
  if (!ReadWord(stream, length) || length < 2 || streamSize < 0 ||
      length > static_cast<uint32_t>(streamSize) || !ReadWord(stream, count))
    return false;
  size = length - 2;
  return true;
}

// Members read in place of their handlers' calls through the typed reads, with the same
// result: plain values are the file's bytes (a bool normalised to 0 or 1), a standard string
// takes the table's text, whose length is known. size is what the value takes in the file.
enum class InPlace : uint8_t { kNo, kBytes, kBool, kStdString };
struct InPlaceRow {
  int32_t type;
  InPlace how;
  uint8_t size;
};
constexpr InPlaceRow kInPlaceRows[] = {
    {Ve::VarInt, InPlace::kBytes, 4},    {Ve::VarFloat, InPlace::kBytes, 4},
    {Ve::VarDouble, InPlace::kBytes, 8}, {Ve::VarBool, InPlace::kBool, 1},
    {Ve::VarInt64, InPlace::kBytes, 8},  {Ve::VarUInt8, InPlace::kBytes, 1},
    {Ve::VarInt16, InPlace::kBytes, 2},  {Ve::VarStdString, InPlace::kStdString, 2},
};

// kNo for other types, and for members whose owner is told of the change (the handler path
// tells it).
InPlaceRow InPlaceOf(const Ve::VarEntry* entry) {
  if (!(entry->editflags & Ve::EditNotify))
    for (const InPlaceRow& row : kInPlaceRows)
      if (row.type == entry->type) return row;
  return {entry->type, InPlace::kNo, 0};
}

}  // namespace

// What the reader found out about one class of its input: the members in the order objects
// name them (objects of a class list them alike, so the next name is tried first), and which
// reading interfaces its objects offer, asked again in each creation.
struct BlackReader::PlanMember {
  uint16_t name;              // index into the string table
  const Ve::VarEntry* entry;  // null: the class has no persisted member of that name
  ptrdiff_t offset;           // from the object's root: part offset + member offset
  InPlace inPlace;
  uint8_t size;  // of the value in the file, when read in place
};

struct BlackReader::ClassPlan {
  using Member = PlanMember;

  explicit ClassPlan(const Ve::ClassInfo* info) : info(info) {}

  const Member* Find(uint16_t name) {
    if (next < members.size() && members[next].name == name) [[likely]] {
      const Member* found = &members[next];
      // The next object starts again where the last search began a list of members.
      if (++next == members.size()) next = restart;
      return found;
    }
    return FindElsewhere(name);
  }

  [[gnu::noinline]] const Member* FindElsewhere(uint16_t name) {
    const size_t count = members.size();
    size_t at = next;
    for (size_t tried = 0; tried < count; ++tried, ++at) {
      if (at >= count) at = 0;
      if (members[at].name == name) {
        next = at + 1;
        restart = at;
        return &members[at];
      }
    }
    return nullptr;
  }

  const Ve::ClassInfo* info;
  std::vector<Member> members;
  size_t next = 0;
  size_t restart = 0;     // where the last object's members were found to start
  uint32_t creation = 0;  // the creation the answers below belong to (0: none)
  bool proxy = false;
  bool initialize = false;
  bool notify = false;
  const Ve::IID* checked = nullptr;  // the interface last checked for list elements
  bool offersChecked = false;
};

VELL_DEFINE_CLASS(BlackReader, "vell", "BlackReader",
                  "BlackReader constructs vell objects from black files.") {
  using C = BlackReader;
  c.Interface<ICacheable>();
  c.Interface<IRootReader>();
  c.Interface<IVellObjectBuilder>();
  static const Ve::FunctionSignature s_fromFile = [] {
    Ve::FunctionSignature s = VellSignatureOf<&C::PyCreateObjectFromFile>();
    s.parameters[0] = "basestring";
    return s;
  }();
  c.Method("CreateObjectFromStream", VellTypedMethod<&C::PyCreateObjectFromStream>,
           "Creates an object from a binary representation read from the given stream.\n:param "
           "stream: vell stream\n:returns: the object corresponding to the binary "
           "representation\n:raises RuntimeError: on error",
           &VellSignatureOf<&C::PyCreateObjectFromStream>());
  c.Method("CreateObjectFromFile", VellTypedMethod<&C::PyCreateObjectFromFile>,
           "Creates an object from a binary representation read from the given file.\n:param "
           "filename: res path to binary file\n:returns: the object corresponding to the binary "
           "representation\n:raises RuntimeError: on error",
           &s_fromFile);
  static const Ve::FunctionSignature s_versions = [] {
    Ve::FunctionSignature s = VellSignatureOf<&C::PyGetVersionsSupported>();
    s.rtype = "list[int]";
    return s;
  }();
  c.Method("GetVersionsSupported", VellTypedMethod<&C::PyGetVersionsSupported>,
           "A list of black file versions supported.", &s_versions);
}

namespace {
using BlackReaderObject = RootRefLockWR<BlackReader>;
VellRegisterClass s_registration(VELL_CLASS_REGISTRATION(BlackReaderObject, 0));
}  // namespace

BlackReader::~BlackReader() {
  Reset();
}

uint32_t BlackReader::GetMemoryUsage() {
  const size_t total = m_dataSize + m_wstringDataSize + m_stringDataSize + 4;
  return static_cast<uint32_t>(std::min<size_t>(total, UINT32_MAX));
}

void BlackReader::SetFileName(const wchar_t* name) {
  fileName = name ? PlatformWideToNative(name) : std::string();
}

void BlackReader::Reset() {
  FreeBlock(m_stringData, m_stringDataSize);
  strings.clear();
  m_stringLengths.clear();
  m_wideTexts.clear();
  wstrings.clear();
  m_wstringDataSize = 0;
  FreeBlock(m_data, m_dataSize);
  position = 0;
  if (!markers.empty()) m_firstMarker += static_cast<int32_t>(markers.size()) - 1;
  markers.clear();
  m_markerAt.clear();
  ForgetKnown();
  m_plans.clear();
  m_lastPlan = nullptr;
  m_classOfName.clear();
}

IRoot* BlackReader::CreateInstance(uint16_t className) {
  if (m_classOfName.empty()) m_classOfName.resize(strings.size());
  NamedClass& named = m_classOfName[className];
  if (named.creation != m_creationCount) {
    // Asked once per creation: the registry may have changed since the last one.
    named.creation = m_creationCount;
    const Ve::Clsid* clsid = VeClasses->FindRegistrationByName(strings[className]);
    const Ve::ClassRegistration* registration =
        clsid ? VeClasses->FindRegistration(*clsid) : nullptr;
    named.factory = registration ? registration->factory : nullptr;
  }
  void* out = nullptr;
  if (!named.factory || !named.factory(IRoot::IID(), &out)) return nullptr;
  return static_cast<IRoot*>(out);
}

BlackReader::ClassPlan& BlackReader::PlanOf(IRoot* object) {
  const Ve::ClassInfo* info = object->ClassType();
  ClassPlan* plan = m_lastPlan;
  if (!plan || plan->info != info) {
    std::unique_ptr<ClassPlan>& held = m_plans[info];
    if (!held) held = std::make_unique<ClassPlan>(info);
    plan = m_lastPlan = held.get();
  }
  if (plan->creation != m_creationCount) {
    plan->creation = m_creationCount;
    plan->proxy = static_cast<bool>(VellQueried<IVellObjectProxy>{object});
    plan->initialize = static_cast<bool>(VellQueried<IInitialize>{object});
    plan->notify = static_cast<bool>(VellQueried<INotify>{object});
    plan->checked = nullptr;
  }
  return *plan;
}

bool BlackReader::Offers(IRoot* object, ClassPlan* known, const Ve::IID& iid) {
  ClassPlan& plan = known ? *known : PlanOf(object);
  if (plan.checked != &iid) {
    void* part = nullptr;
    plan.offersChecked = object->QueryInterface(iid, &part, VELLQI_SILENT) && part;
    if (part) static_cast<IRoot*>(part)->Unlock();
    plan.checked = &iid;
  }
  return plan.offersChecked;
}

IRoot* BlackReader::KnownObject(uint32_t id) {
  // Writers number objects 1, 2, 3 ...: the id's own position is tried first.
  auto found = m_known.end();
  if (!m_known.empty() && id >= m_known.front().id) {
    const size_t guess = id - m_known.front().id;
    if (guess < m_known.size() && m_known[guess].id == id) {
      found = m_known.begin() + static_cast<ptrdiff_t>(guess);
    } else {
      found = std::lower_bound(m_known.begin(), m_known.end(), id,
                               [](const Known& k, uint32_t value) { return k.id < value; });
      if (found != m_known.end() && found->id != id) found = m_known.end();
    }
  }
  if (found == m_known.end() || !found->read) Fail(kInvalidReference);
  if (found->object) found->object->Lock();
  return found->object;
}

void BlackReader::ForgetKnown() {
  for (const Known& known : m_known)
    if (known.object) known.object->Unlock();
  m_known.clear();
  m_known.shrink_to_fit();
}

// ---- whole streams ----------------------------------------------------------------------

bool BlackReader::IsBlackStream(IVellStream* stream) {
  uint32_t magic = 0;
  uint32_t version = 0;
  const bool magicRead = ReadWord(stream, magic);
  const bool versionRead = ReadWord(stream, version);
  if (magicRead && versionRead && magic == kBlackMagic && version == kBlackVersion) return true;
  if (!m_creation.Running()) Reset();
  return false;
}

IRoot* BlackReader::ReadFromStream(IVellStream* stream) {
  return ReadForCachingFromStream(stream) ? CreateObject(0, nullptr) : nullptr;
}

bool BlackReader::ReadForCachingFromStream(IVellStream* stream) {
  tmTaskletZone zone(2, "BlackReader::ReadForCachingFromStream");
  lastError.clear();
  // A creation running on another tasklet (or calling back) still reads the input.
  if (m_creation.Running()) {
    lastError = kReaderBusy;
    return false;
  }
  try {
    // Input held from an earlier call goes: the reader keeps one input at a time.
    Reset();
    if (!stream) Fail(kNoStream);
    if (!IsBlackStream(stream)) Fail(kInvalidFile);
    if (stream->GetSize() < 0) Fail(kStreamSizeUnknown);
    if (!ReadStringTable(stream)) Fail(kStringTableInvalid);
    if (!ReadWStringTable(stream)) Fail(kWideStringTableInvalid);
    const int32_t size = stream->GetSize();
    const int32_t at = stream->GetPosition();
    if (size < 0 || at < 0 || at > size) Fail(kStreamSizeUnknown);
    const size_t left = static_cast<size_t>(size - at);
    m_data = Allocate(left, "BlackReader/m_data");
    const int32_t got = left ? stream->Read(m_data, static_cast<int32_t>(left)) : 0;
    m_dataSize = got > 0 ? static_cast<size_t>(got) : 0;
    markers.push_back(0);
    return true;
  } catch (const IRootReaderException& e) {
    Reset();
    lastError = e.what();
    return false;
  }
}

bool BlackReader::ReadStringTable(IVellStream* stream) {
  uint16_t count = 0;
  if (!ReadTableHead(stream, count, m_stringDataSize)) return false;
  m_stringData = Allocate(m_stringDataSize, "BlackReader/m_stringData");
  if (!ReadExactly(stream, m_stringData, m_stringDataSize)) {
    FreeBlock(m_stringData, m_stringDataSize);
    return false;
  }
  strings.reserve(count);
  m_stringLengths.reserve(count);
  size_t at = 0;
  while (strings.size() < count && at < m_stringDataSize) {
    const void* zero = std::memchr(m_stringData + at, 0, m_stringDataSize - at);
    if (!zero) break;
    strings.push_back(m_stringData + at);
    const size_t end = static_cast<size_t>(static_cast<const char*>(zero) - m_stringData);
    m_stringLengths.push_back(static_cast<uint32_t>(end - at));
    at = end + 1;
  }
  if (strings.size() == count && at == m_stringDataSize) return true;
  strings.clear();
  m_stringLengths.clear();
  FreeBlock(m_stringData, m_stringDataSize);
  return false;
}

bool BlackReader::ReadWStringTable(IVellStream* stream) {
  uint16_t count = 0;
  size_t size = 0;
  if (!ReadTableHead(stream, count, size)) return false;
  std::string block(size, '\0');
  if (!ReadExactly(stream, block.data(), size) || size % 2 != 0) return false;
  auto unitAt = [&block](size_t i) {
    return static_cast<uint16_t>(static_cast<uint8_t>(block[2 * i]) |
                                 static_cast<uint8_t>(block[2 * i + 1]) << 8);
  };
  const size_t units = size / 2;
  size_t at = 0;
  m_wideTexts.reserve(count);
  while (m_wideTexts.size() < count && at < units) {
    size_t end = at;
    while (end < units && unitAt(end) != 0) ++end;
    if (end == units) break;
    m_wideTexts.push_back(PlatformUtf16LeToWide(block.data() + 2 * at, end - at));
    at = end + 1;
  }
  if (m_wideTexts.size() != count || at != units) {
    m_wideTexts.clear();
    return false;
  }
  wstrings.reserve(count);
  for (const std::wstring& text : m_wideTexts) wstrings.push_back(text.c_str());
  m_wstringDataSize = size;
  return true;
}

// ---- typed reads ------------------------------------------------------------------------

void BlackReader::FailOutOfBounds() {
  Fail(kOutOfBounds);
}

// The byte is normalised: a bool holding anything but 0 or 1 is undefined in C++.
void BlackReader::ReadBool(bool& out) {
  uint8_t byte = 0;
  ReadRaw(&byte, 1);
  out = byte != 0;
}

uint16_t BlackReader::ReadStringIndex() {
  uint16_t index = 0;
  ReadRaw(&index, sizeof(index));
  if (index >= strings.size()) Fail(kInvalidStringIndex);
  return index;
}

const char* BlackReader::ReadString() {
  return strings[ReadStringIndex()];
}

const wchar_t* BlackReader::ReadWString() {
  uint16_t index = 0;
  ReadRaw(&index, sizeof(index));
  if (index >= wstrings.size()) Fail(kInvalidStringIndex);
  return wstrings[index];
}

size_t BlackReader::BodyEnd() {
  uint32_t length = 0;
  ReadUInt32(length);
  if (length > m_dataSize - position) Fail(kOutOfBounds);
  return position + length;
}

void BlackReader::ReadBinaryBlock(ICustomPersist* object, const char* memberName) {
  SerialisationZone zone("BlackReader::ReadBinaryBlock");
  const size_t end = BodyEnd();
  const auto size = static_cast<uint32_t>(end - position);
  void* buffer = object->AllocateBlock(memberName, size);
  if (!buffer) Fail(kOutOfMemory);
  std::memcpy(buffer, m_data + position, size);
  position = end;
  object->CommitBlock(memberName, buffer, size);
}

void BlackReader::ReadFloatArray(float* destination, uint32_t count) {
  ReadRaw(destination, size_t{count} * sizeof(float));
}

void BlackReader::ReadList(IList* list) {
  SerialisationZone zone("BlackReader::ReadList");
  list->Remove(-1);
  int32_t count = 0;
  ReadInt32(count);
  // Every element takes at least its 4-byte id: a count beyond that is a damaged file.
  if (count < 0 || static_cast<size_t>(count) > (m_dataSize - position) / 4) Fail(kOutOfBounds);
  ListInfo info;
  list->GetInfo(&info);
  {
    // The owner is told once, after the list is filled; a failure reattaches it untold.
    struct OwnerBack {
      IList* list;
      IListNotify* owner;
      ~OwnerBack() { list->SetOwner(owner); }
    } back{list, info.owner};
    list->SetOwner(nullptr);
    const Ve::IID& element = info.elementInterface ? *info.elementInterface : IRoot::IID();
    for (int32_t i = 0; i < count; ++i) {
      VellSmartPtr<IRoot> item = VellSmartPtr<IRoot>::Adopt(ReadIRootClass());
      if (!item) continue;
      // Checked here: a list refusing an element reports it as a Python error.
      if (!Offers(item.get(), m_newPlan, element)) Fail(kIncorrectType);
      list->Append(item.get());
    }
  }
  if (info.owner) info.owner->ListChanged(IListNotify::Assigned, 0, 0, nullptr, list);
}

void BlackReader::ReadDict(IVellDict* dict) {
  SerialisationZone zone("BlackReader::ReadDict");
  int32_t count = 0;
  ReadInt32(count);
  if (count < 0 || static_cast<size_t>(count) > (m_dataSize - position) / 6) Fail(kOutOfBounds);
  for (int32_t i = 0; i < count; ++i) {
    const char* key = ReadString();
    VellSmartPtr<IRoot> item = VellSmartPtr<IRoot>::Adopt(ReadIRootClass());
    if (item) dict->Set(key, item.get());
  }
}

void BlackReader::ReadStructureList(IVellStructureList* list) {
  SerialisationZone zone("BlackReader::ReadStructureList");
  int32_t count = 0;
  uint16_t elementSize = 0;
  ReadInt32(count);
  ReadRaw(&elementSize, sizeof(elementSize));
  // Checked before the list grows: a count the file cannot hold allocates nothing.
  const size_t bytes = static_cast<size_t>(count < 0 ? 0 : count) * elementSize;
  if (count < 0 || bytes > m_dataSize - position) Fail(kOutOfBounds);
  if (elementSize != list->GetElementSize()) Fail(kStructureIncompatible);
  list->Resize(count);
  if (bytes) std::memcpy(list->GetAt(0), m_data + position, bytes);
  position += bytes;
  PatchStringsInStructureList(list);
}

void BlackReader::PatchStringsInStructureList(IVellStructureList* list) {
  SerialisationZone zone("BlackReader::PatchStringsInStructureList");
  const size_t count = static_cast<size_t>(list->Count());
  if (count == 0) return;
  const size_t elementSize = static_cast<size_t>(list->GetElementSize());
  auto* elements = static_cast<char*>(list->GetAt(0));
  // Every slot gets a pooled text, a bad index the empty one, before the failure is raised:
  // no slot is left holding the file's bytes where the list expects a pointer.
  bool badIndex = false;
  for (const StructureFieldDescriptor* f = list->GetStructureDefinition(); f && f->name; ++f) {
    if (StructureFieldKindOf(f->typeCode) != StructureFieldKind::SharedString) continue;
    const size_t slots = StructureFieldComponents(f->typeCode);
    for (size_t j = 0; j < slots && f->offset + 8 * (j + 1) <= elementSize; ++j) {
      for (size_t i = 0; i < count; ++i) {
        char* slot = elements + i * elementSize + f->offset + 8 * j;
        uint16_t index = 0;
        std::memcpy(&index, slot, sizeof(index));
        badIndex |= index >= strings.size();
        const char* pooled =
            VellAllocateSharedStringFromPool(index < strings.size() ? strings[index] : "");
        std::memcpy(slot, &pooled, sizeof(pooled));
      }
    }
  }
  if (badIndex) Fail(kInvalidStringIndex);
}

// ---- objects ----------------------------------------------------------------------------

void BlackReader::CheckNesting() {
  if (m_depth >= kMaxNesting) Fail(kNestedTooDeeply);
}

void BlackReader::ReadIRoot(IRoot* existing) {
  SerialisationZone zone("BlackReader::ReadIRoot");
  CheckNesting();
  const size_t end = BodyEnd();
  ReadString();
  ++m_depth;
  ReadMembers(existing, PlanOf(existing), end);
  --m_depth;
  if (position > end) Fail(kOutOfBounds);
  if (doInitialize)
    if (VellQueried<IInitialize> initialize{existing}) initialize->Initialize();
}

IRoot* BlackReader::ReadIRootClass() {
  SerialisationZone zone("BlackReader::ReadIRootClass");
  m_newPlan = nullptr;
  uint32_t id = 0;
  ReadUInt32(id);
  if (id == 0) return nullptr;
  // Ids of new objects rise: any id not above the last is a reference back.
  if (id <= m_highestId) return KnownObject(id);
  CheckNesting();
  const size_t end = BodyEnd();
  const uint16_t className = ReadStringIndex();
  VellSmartPtr<IRoot> object;
  {
    SerialisationZone create("BlackReader::ReadIRootClass: CreateInstance");
    object = VellSmartPtr<IRoot>::Adopt(CreateInstance(className));
    if (!object) Fail(kFailedToCreate, strings[className]);
  }
  // Numbered before the body, as the writer numbers it, but known only once read: a reference
  // back from inside its own graph would make a reference cycle, which counting never frees,
  // so it reads as an invalid reference.
  m_highestId = id;
  const size_t known = m_known.size();
  m_known.push_back({id, false, nullptr});
  ClassPlan& plan = PlanOf(object.get());
  const bool initialize = plan.initialize;
  ++m_depth;
  if (VellQueried<IVellObjectProxy> proxy{plan.proxy ? object.get() : nullptr})
    ReadProxy(proxy.get(), end);
  else
    ReadMembers(object.get(), plan, end);
  --m_depth;
  // A body whose last value ran past its length has been misread: the file is damaged.
  if (position > end) Fail(kOutOfBounds);
  position = end;
  if (doInitialize && initialize) {
    SerialisationZone initialize("BlackReader::ReadIRootClass: Initialize");
    if (VellQueried<IInitialize> init{object.get()}) init->Initialize();
  }
  m_known[known].object = object.CopyOut();
  m_known[known].read = true;
  m_newPlan = &plan;
  return object.Detach();
}

// A proxy's body: its one member "object", whose object is left for the proxy to ask for.
void BlackReader::ReadProxy(IVellObjectProxy* proxy, size_t end) {
  if (position >= end) return;
  const char* name = ReadString();
  if (std::strcmp(name, "object") != 0) Fail(kInvalidProperty, name);
  const size_t record = position;
  uint32_t id = 0;
  ReadUInt32(id);
  if (id == 0) return;
  // A record that names a known object has no body to skip: the proxy gets that object.
  if (id <= m_highestId) {
    VellSmartPtr<IRoot> known = VellSmartPtr<IRoot>::Adopt(KnownObject(id));
    return proxy->SetObjectFromBuilder(known.get());
  }
  const size_t bodyEnd = BodyEnd();
  if (bodyEnd > end) Fail(kOutOfBounds);
  m_highestId = id;
  m_known.push_back({id, true, nullptr});  // references to it in this graph read as null
  position = bodyEnd;
  auto [at, added] = m_markerAt.try_emplace(record, 0);
  if (added) {
    at->second = m_firstMarker + static_cast<int32_t>(markers.size()) - 1;
    markers.push_back(record);
  }
  proxy->SetBuilder(this, at->second);
}

// The base's HandleProperty, with the member lookup remembered in the class's plan.
void BlackReader::ReadMember(IRoot* object, char* root, ClassPlan& plan, INotify* notify) {
  const uint16_t name = ReadStringIndex();
  const ClassPlan::Member* member = plan.Find(name);
  if (!member || !member->entry) [[unlikely]]
    member = &AddMember(plan, name);
  char* at = root + member->offset;
  if (!ReadInPlace(*member, at)) HandleEntry(strings[name], object, at, member->entry, notify);
}

// False, having read nothing, where the member's handler must read it: by its type, or since
// the value is damaged (the handler gives the failure its text).
bool BlackReader::ReadInPlace(const PlanMember& member, char* at) {
  if (member.inPlace == InPlace::kNo || member.size > m_dataSize - position) return false;
  const char* from = m_data + position;
  switch (member.inPlace) {
    case InPlace::kBool:
      *at = *from != 0;
      break;
    case InPlace::kStdString: {
      uint16_t index = 0;
      std::memcpy(&index, from, sizeof(index));
      if (index >= strings.size()) return false;
      static_cast<std::string*>(static_cast<void*>(at))
          ->assign(strings[index], m_stringLengths[index]);
      break;
    }
    default:
      if (member.size == 1)
        *at = *from;
      else if (member.size == 2)
        std::memcpy(at, from, 2);
      else if (member.size == 4)
        std::memcpy(at, from, 4);
      else
        std::memcpy(at, from, 8);
      break;
  }
  position += member.size;
  return true;
}

void BlackReader::ReadMembers(IRoot* object, ClassPlan& plan, size_t end) {
  SerialisationZone zone("BlackReader::ReadMembers");
  VellQueried<INotify> notify{!plan.initialize && plan.notify ? object : nullptr};
  // Every class's first interface entry (IRoot) lies at offset 0 of its part.
  char* root = reinterpret_cast<char*>(object->GetRoot());
  while (position < end) {
    m_creation.YieldWhenSliceUsedUp(timeSlice);
    ReadMember(object, root, plan, notify.get());
  }
}

// The first time a class meets a name: the base's lookup. A name the class lacks is refused
// each time it comes.
const BlackReader::PlanMember& BlackReader::AddMember(ClassPlan& plan, uint16_t name) {
  const ClassPlan::Member* known = plan.Find(name);
  if (!known) {
    int32_t partOffset = 0;
    const Ve::VarEntry* entry = IRootReaderBase::FindEntry(strings[name], plan.info, partOffset);
    const ptrdiff_t offset = entry ? partOffset + static_cast<ptrdiff_t>(entry->offset) : 0;
    const InPlaceRow row = entry ? InPlaceOf(entry) : InPlaceRow{0, InPlace::kNo, 0};
    plan.members.push_back({name, entry, offset, row.how, row.size});
    plan.next = plan.members.size();
    known = &plan.members.back();
  }
  if (!known->entry)
    throw InvalidAttributeException(std::string(kInvalidAttribute) + strings[name]);
  return *known;
}

// ---- creation ---------------------------------------------------------------------------

IRoot* BlackReader::CreateObjectHelper(int32_t marker, IRoot* requester, bool yieldAllowed) {
  tmTaskletZone zone(2, "BlackReader::CreateObjectHelper");
  lastError.clear();
  const bool mayYield = ReaderCreation::MayYield(yieldAllowed);
  if (m_creation.Running() && !m_creation.WaitForOther(mayYield, requester, fileName))
    return nullptr;
  const bool current = marker == 0;
  const int32_t index = current ? 0 : marker - m_firstMarker + 1;
  if (markers.empty() || marker < 0 ||
      (!current && (index < 1 || static_cast<size_t>(index) >= markers.size()))) {
    lastError = kInvalidMarker;
    return nullptr;
  }
  ReaderCreation::Scope creation(m_creation, mayYield, GetRawRoot());
  position = markers[static_cast<size_t>(index)];
  m_highestId = 0;
  m_depth = 0;
  ++m_creationCount;
  IRoot* result = creation.ReadRoot(*this, lastError);
  ForgetKnown();
  return result;
}

// ---- Python -----------------------------------------------------------------------------

VellReadResult BlackReader::PyCreateObjectFromStream(VellStreamArgument stream) {
  IRoot* object = ReadFromStream(stream.stream);
  return {object, object ? std::string() : lastError};
}

VellReadResult BlackReader::PyCreateObjectFromFile(std::wstring path) {
  IVellStream* opened = nullptr;
  const bool open = VePaths && VePaths->Open(path.c_str(), &opened) && opened;
  VellSmartPtr<IVellStream> stream = VellSmartPtr<IVellStream>::Adopt(opened);
  if (!open) return {nullptr, kCouldntOpenFile + PlatformWideToNative(path)};
  SetFileName(path.c_str());
  IRoot* object = ReadFromStream(stream.get());
  return {object, object ? std::string() : lastError};
}
