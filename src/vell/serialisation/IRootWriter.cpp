// The writer base: the member walk that leaves out defaults, the per-code typed writes, lists,
// dictionaries and writing to a file by resource path.
#include "IRootWriter.h"

#include <cstdarg>
#include <cstdio>

#include "ICustomPersist.h"
#include "IList.h"
#include "IResFile.h"
#include "IVellDict.h"
#include "IVellObjectProxy.h"
#include "IVellStructureList.h"
#include "os/VellLogChannels.h"
#include "VellMemberIterator.h"
#include "VellSharedString.h"
#include "VellWeakRef.h"
#include "ZorLog.h"
#include "python/VellModuleRegistry.h"
#include "python/VellQueried.h"
#include "python/VellVarHandler.h"
#include "serialisation/SerialisationTexts.h"

using namespace SerialisationText;

// Walks an object's members through the class's reflection tables and hands each value to a typed
// write call. WriteMembers drives the walk: RowsOf gives the member rows, DefaultsOf an instance
// to compare with, EqualsDefault decides what to leave out, and WriteMember picks the write by
// type code. What is learnt about classes and members is cached in the writer and shared by nested
// objects until TakeWriteResult clears it, so that call has to end every write. Failures are not
// thrown: the first error is kept and the loops stop on it.
VELL_DEFINE_CLASS(IRootWriter, "vell", "IRootWriter", "") {}

namespace {

VellRegisterClass s_registration(Ve::ClassRegistration{
    IRootWriter::ClassType_(), &ClassRegistrarNullFactory, Ve::kRegistrationNoModuleType});

// Logs the text as an error on the main channel and returns it.
[[gnu::cold]] std::string LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The text is cut to 1023 characters by the buffer. It goes to the log as an argument of "%s", so
// a percent sign in a member name is not read as a format again.
std::string LogError(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_ERR, 0, "%s", text);
  return text;
}

// Copies the bytes instead of dereferencing a cast pointer, so the member address needs no
// particular alignment or declared type. T has to be trivially copyable.
template <class T>
T Load(const void* member) {
  T value;
  std::memcpy(&value, member, sizeof(T));
  return value;
}

// The defaults of an object: a fresh instance of its class, unless the registry hands out the
// object itself (a singleton) or makes none.
VellSmartPtr<IRoot> FreshDefaults(IRoot* object) {
  VellSmartPtr<IRoot> defaults;
  if (!VeClasses->CreateInstance(*object->ClassType()->clsid, IRoot::IID(), defaults.AsOut()))
    return {};
  // Roots are compared, not the interface pointers, because two pointers to one object can differ
  // by interface. Comparing an object with itself would make every member look like a default and
  // leave all of them out.
  if (defaults.get()->GetRoot() == object->GetRoot()) return {};
  return defaults;
}

}  // namespace

std::string IRootWriter::WriteObjectToFile(IRoot* object, const std::wstring& path) {
  // Set before the file is created, so it names the new path even when creation fails. That
  // failure is returned directly and does not pass through m_writeError.
  fileName = path;
  VellSmartPtr<IResFile> file;
  if (!VellCreateInstance(Ve::Clsid("vell", "ResFile"), IResFile::IID(), file.AsOut()) ||
      !file->CreateW(path))
    return kCouldntCreateFile;
  return WriteObject(object, file.get());
}

// The first error wins: later ones are usually consequences of it and are dropped.
void IRootWriter::SetWriteError(std::string text) {
  if (m_writeError.empty()) m_writeError = std::move(text);
}

std::string IRootWriter::TakeWriteResult() {
  // A write error takes precedence over the text of an unsupported member; an empty result means
  // neither was set. Both strings are cleared afterwards because a moved-from string has no
  // guaranteed content.
  std::string result = m_writeError.empty() ? std::move(m_markerText) : std::move(m_writeError);
  m_writeError.clear();
  m_markerText.clear();
  m_depth = 0;
  m_defaults.clear();
  m_proxyClasses.clear();
  m_containerKinds.clear();
  m_classRows.clear();
  return result;
}

void IRootWriter::WriteMembers(IRoot* object, IRoot* defaults) {
  if (WriteFailed()) return;
  // Checked before the increment, so a refused level leaves m_depth as it was and each level that
  // gets past here is matched by the decrement at the end.
  if (m_depth >= kMaxNesting) return SetWriteError(kNestedTooDeeply);
  ++m_depth;
  // Comes before any member is read or compared; the returned object is not used here.
  if (IsProxyClass(object))
    if (VellQueried<IVellObjectProxy> proxy{object}) proxy->GetObjectA();
  const VellSmartPtr<IRoot> held(object);
  // True when the caller passed no defaults and the class's own instance is used. A contained
  // object gets the matching part of its owner's defaults instead, which may differ from a fresh
  // instance of its class, so the facts in emptyDefaults do not apply to it.
  const bool classDefaults = !defaults;
  VellSmartPtr<IRoot> defaultsHeld(defaults ? defaults : DefaultsOf(object));
  // This reference is used across WriteMember, which can lead back here for nested objects and add
  // classes to m_classRows. The map's elements must therefore stay in place when it grows.
  ClassRows& rows = RowsOf(object);
  char* root = reinterpret_cast<char*>(object->GetRoot());
  char* defaultsRoot = defaultsHeld ? reinterpret_cast<char*>(defaultsHeld->GetRoot()) : nullptr;
  if (classDefaults && defaultsRoot && !rows.emptyDefaultsKnown)
    LearnEmptyDefaults(rows, defaultsRoot);
  const bool compare = skipDefaults && defaultsRoot;
  bool stop = false;
  for (size_t i = 0; i < rows.rows.size() && !stop && !WriteFailed(); ++i) {
    const MemberRow& row = rows.rows[i];
    char* member = root + row.offset;
    char* defaultMember = defaultsRoot ? defaultsRoot + row.offset : nullptr;
    if (compare && EqualsDefault(rows, i, member, defaultMember, classDefaults)) continue;
    WriteMember(object, row, member, defaultMember, stop);
  }
  --m_depth;
}

// Builds the rows on the first object of a class and reuses them for the rest of the write. Rows
// keep the iterator's order, which is also the order members are written in.
IRootWriter::ClassRows& IRootWriter::RowsOf(IRoot* object) {
  auto [it, added] = m_classRows.try_emplace(object->ClassType());
  if (added) {
    for (VellMemberIterator member(object->ClassType()); !member.Eof(); member.Advance(1)) {
      const Ve::VarEntry* entry = member.GetVarEntry();
      const Ve::ClassInfo* declaring = member.GetClassInfo();
      // The member's place as VeMapMemberOffset finds it, from the object's root.
      const ptrdiff_t offset = static_cast<ptrdiff_t>(member.GetBaseOffset()) + entry->offset -
                               static_cast<ptrdiff_t>(declaring->interfaces[0].offset);
      // For example, a base offset of 16, an entry offset of 40 and a first interface at 8 give 16
      // + 40 - 8 = 48 from the root. A null handler is kept in the row and makes EqualsDefault
      // write the member.
      it->second.rows.push_back({entry, declaring, Ve::GetVarHandler(entry->type), offset});
    }
  }
  return it->second;
}

namespace {

// The container interface the contained object offers first, its element count and where the
// interface lies.
int32_t ContainerKind(IRoot* contained, int64_t& count, const void*& found) {
  // The order of the queries matters: an object offering both a list and a dictionary counts as a
  // list, as in WriteContained. With none of the three, count and found stay untouched and the
  // kind is 0.
  if (VellQueried<IList> list{contained}) {
    count = list->Count();
    found = list.get();
    return 1;
  }
  if (VellQueried<IVellDict> dict{contained}) {
    count = dict->Count();
    found = dict.get();
    return 2;
  }
  if (VellQueried<IVellStructureList> structures{contained}) {
    count = structures->Count();
    found = structures.get();
    return 3;
  }
  return 0;
}

// Saves the interface query. The address must be exactly that of the interface the kind names,
// since a cast from void* adjusts nothing, and kind 0 must be ruled out by the caller because it
// would be taken for a structure list.
int32_t CountAt(int32_t kind, void* at) {
  switch (kind) {
    case 1:
      return static_cast<IList*>(at)->Count();
    case 2:
      return static_cast<IVellDict*>(at)->Count();
    default:
      return static_cast<IVellStructureList*>(at)->Count();
  }
}

// The slower way, with a query for each object. An object that does not offer the interface counts
// as not empty and so gets written.
bool EmptyContainerOf(int32_t kind, IRoot* contained) {
  switch (kind) {
    case 1:
      if (VellQueried<IList> list{contained}) return list->Count() == 0;
      return false;
    case 2:
      if (VellQueried<IVellDict> dict{contained}) return dict->Count() == 0;
      return false;
    case 3:
      if (VellQueried<IVellStructureList> structures{contained}) return structures->Count() == 0;
      return false;
    default:
      return false;
  }
}

}  // namespace

// A contained object equals its default when both are empty containers of one kind. Objects
// of one class hold contained objects of one type: against the class's own defaults the kind
// and the default's emptiness are asked once, and each object's container only for its count.
void IRootWriter::LearnEmptyDefaults(ClassRows& rows, const char* defaultsRoot) {
  rows.emptyDefaults.assign(rows.rows.size(), {});
  rows.emptyDefaultsKnown = true;
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    const MemberRow& row = rows.rows[i];
    if (row.entry->type != Ve::VarEmbeddedObject || !row.handler) continue;
    const char* contained = defaultsRoot + row.offset;
    // Only where the handler finds the default equal to itself: an empty container.
    if (!row.handler->Compare(row.entry, contained, contained)) continue;
    int64_t count = 0;
    const void* found = nullptr;
    ClassRows::EmptyDefault& empty = rows.emptyDefaults[i];
    empty.kind =
        ContainerKind(reinterpret_cast<IRoot*>(const_cast<char*>(contained)), count, found);
    // The offset is reusable only if the interface pointer lies wholly inside the embedded bytes.
    // In a member of 48 bytes, an interface at 16 ends at 24 with 8-byte pointers and is
    // remembered; one outside the member says nothing about other objects, so EqualsDefault
    // queries each of them.
    const ptrdiff_t at = static_cast<const char*>(found) - contained;
    if (empty.kind && at >= 0 &&
        static_cast<size_t>(at) + sizeof(void*) <= static_cast<size_t>(row.entry->size))
      empty.interfaceOffset = at;
  }
}

bool IRootWriter::EqualsDefault(const ClassRows& rows, size_t row, char* member,
                                const char* defaultMember, bool classDefaults) const {
  const MemberRow& found = rows.rows[row];
  if (!found.handler) return false;
  // Everything but an embedded object under class defaults goes to the handler's full comparison.
  // The shortcut below needs LearnEmptyDefaults to have run for these rows, which WriteMembers
  // sees to.
  if (found.entry->type != Ve::VarEmbeddedObject || !classDefaults)
    return found.handler->Compare(found.entry, member, defaultMember);
  const ClassRows::EmptyDefault& empty = rows.emptyDefaults[row];
  // The default is no empty container, so the member is written without being compared.
  if (empty.kind == 0) return false;
  if (empty.interfaceOffset < 0)
    return EmptyContainerOf(empty.kind, reinterpret_cast<IRoot*>(member));
  return CountAt(empty.kind, member + empty.interfaceOffset) == 0;
}

// One fresh instance per class and write: creating the defaults anew for every object of a
// large graph would cost as much as the write itself.
IRoot* IRootWriter::DefaultsOf(IRoot* object) {
  // A null result is cached too, so a class that yields no instance is not tried again for each
  // object. The returned pointer is borrowed from m_defaults and lasts until TakeWriteResult.
  auto [it, added] = m_defaults.try_emplace(object->ClassType());
  if (added) it->second = FreshDefaults(object);
  // A singleton's fresh instance is the object itself: then it has no defaults.
  if (it->second && it->second.get()->GetRoot() == object->GetRoot()) return nullptr;
  return it->second.get();
}

bool IRootWriter::IsProxyClass(IRoot* object) {
  // The first object met answers for its whole class.
  auto [it, added] = m_proxyClasses.try_emplace(object->ClassType(), false);
  if (added) it->second = static_cast<bool>(VellQueried<IVellObjectProxy>{object});
  return it->second;
}

void IRootWriter::WriteContained(IRoot* contained, IRoot* defaults, const Ve::VarEntry* entry) {
  // Keyed by the member's entry, not by the contained object's class. The cached kind only picks
  // which query to make; should that query fail for a later object, it is written as a plain
  // object.
  auto [it, added] = m_containerKinds.try_emplace(entry, 0);
  if (added) {
    it->second = VellQueried<IList>{contained}                ? 1
                 : VellQueried<IVellDict>{contained}          ? 2
                 : VellQueried<IVellStructureList>{contained} ? 3
                                                              : 0;
  }
  switch (it->second) {
    case 1:
      if (VellQueried<IList> list{contained}) return WriteList(list.get());
      break;
    case 2:
      if (VellQueried<IVellDict> dict{contained}) return WriteDict(dict.get());
      break;
    case 3:
      if (VellQueried<IVellStructureList> structures{contained})
        return WriteStructureList(structures.get());
      break;
    default:
      break;
  }
  WriteIRootClass(contained, defaults);
}

void IRootWriter::WriteMember(IRoot* object, const MemberRow& row, void* member,
                              void* defaultMember, bool& stop) {
  const Ve::VarEntry* entry = row.entry;
  if (entry->type == Ve::VarCustomPersist) {
    // The block receives the member name itself, so this branch returns before WriteMemberName.
    if (VellQueried<ICustomPersist> persist{object}) WriteBinaryBlock(persist.get(), entry->name);
    return;
  }
  WriteMemberName(entry->name);
  switch (entry->type) {
    case Ve::VarInt:
      return WriteInt32(Load<int32_t>(member));
    case Ve::VarFloat:
      return WriteFloat(Load<float>(member));
    case Ve::VarDouble:
      return WriteDouble(Load<double>(member));
    case Ve::VarBool:
    case Ve::VarUInt8:
      return WriteBool(Load<uint8_t>(member));
    case Ve::VarEmbeddedObject: {
      // An embedded object lies in the member's own bytes, so the member address is the object. An
      // object reference below holds a pointer, which has to be loaded first.
      return WriteContained(static_cast<IRoot*>(member), static_cast<IRoot*>(defaultMember), entry);
    }
    case Ve::VarObjectRef:
      return WriteReference(Load<IRoot*>(member));
    case Ve::VarString:
    case Ve::VarString2:
      return WriteString(Load<const char*>(member));
    case Ve::VarSharedString:
      return WriteString(static_cast<const VellSharedStringT<char>*>(member)->c_str());
    case Ve::VarInt64:
      return WriteInt64(Load<int64_t>(member));
    case Ve::VarWString:
    case Ve::VarWString2:
      return WriteWString(Load<const wchar_t*>(member));
    case Ve::VarFloatVector:
      // The entry's size is in bytes: 12 gives 3 floats.
      return WriteFloatArray(static_cast<const float*>(member), entry->size / 4);
    case Ve::VarWeakRef:
      return WriteReference(static_cast<const VellWeakRefBase*>(member)->GetTarget());
    case Ve::VarStdString:
      return WriteString(static_cast<const std::string*>(member)->c_str());
    case Ve::VarStdWString:
      return WriteWString(static_cast<const std::wstring*>(member)->c_str());
    case Ve::VarInt16:
      return WriteInt16(Load<int16_t>(member));
    case Ve::VarFixedString:
    case Ve::VarPyObject:
      break;
    default:
      LogError(kUnknownType, entry->name);
      break;
  }
  WriteUnsupported(entry, row.declaring);
  // The flag belongs to one WriteMembers call, so it ends the walk of this object only.
  stop = true;
}

void IRootWriter::WriteUnsupported(const Ve::VarEntry* entry, const Ve::ClassInfo* declaring) {
  // Unlike SetWriteError, a later unsupported member replaces the text of an earlier one.
  m_markerText = LogError(kWriterMember, entry->name, declaring->clsid->GetModule(),
                          declaring->clsid->GetName());
  // The member name is already out, so the marker takes the place of its value.
  WriteString(kErrorMarker);
}

void IRootWriter::WriteList(IList* list) {
  // Read once, so that BeginList, the loop and EndList agree. After a failure the loop ends early,
  // but EndList is still called with the full count.
  const int32_t count = list->Count();
  BeginList(static_cast<uint32_t>(count));
  for (int32_t i = 0; i < count && !WriteFailed(); ++i) WriteReference(list->GetAt(i));
  EndList(static_cast<uint32_t>(count));
}

void IRootWriter::WriteDict(IVellDict* dict) {
  const int32_t count = dict->Count();
  // The count is of pairs, not of values: 3 entries announce 3 and are followed by six writes, key
  // and value in turn.
  BeginList(static_cast<uint32_t>(count));
  for (int32_t i = 0; i < count && !WriteFailed(); ++i) {
    const char* key = dict->GetAt(i);
    WriteString(key);
    // A null key still gets a null reference after it, which keeps keys and values paired.
    WriteReference(key ? dict->Get(key) : nullptr);
  }
  EndList(static_cast<uint32_t>(count));
}
