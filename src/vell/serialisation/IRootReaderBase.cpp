// The reader base: member lookup, HandleProperty and the table of member handlers, one per
// value type code. Handlers decide which typed read a member needs; the concrete reader
// decides how that value is encoded.
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "ICustomPersist.h"
#include "IList.h"
#include "IRootReader.h"
#include "IVellDict.h"
#include "IVellStructureList.h"
#include "VellSharedString.h"
#include "VellWeakRef.h"
#include "ZORMemory.h"
#include "diagnostics/TaskletZones.h"
#include "python/VellPythonInterfaces.h"
#include "python/VellQueried.h"
#include "serialisation/SerialisationTexts.h"

namespace {

// Fills one member of an object from whatever input the concrete reader decodes. A name is looked
// up through the object's class and its parents, the entry found and the summed part offsets give
// the member's address, and the entry's type code picks the handler that makes the typed read and
// stores the result. Callers that already hold the entry and the address skip the lookup. Nested
// objects come back through the same path, so an error gathers one member name per level on its
// way out.
constexpr const char* kSourceFile = "IRootReaderBase.cpp";
constexpr const char* kCStringTag = "IRootReaderBase::HandlePropertyCString";
constexpr const char* kWCStringTag = "IRootReaderBase::HandlePropertyWCString";

template <class T>
void Store(void* member, const T& value) {
  std::memcpy(member, &value, sizeof(T));
}

// The value lands in a local first, so a read that throws leaves the member as it was. The typed
// read is a template argument, which gives each instance the plain signature the table needs.
template <class T, void (IRootReaderBase::*Read)(T&)>
void ReadValue(IRootReaderBase* reader, void* member, const Ve::VarEntry*) {
  T value{};
  (reader->*Read)(value);
  Store(member, value);
}

// The member is the contained object itself, not a pointer to one, so it is filled in place. The
// order of the tests matters: the first interface the object answers to decides how it is read.
void ReadContained(IRootReaderBase* reader, void* member, const Ve::VarEntry*) {
  IRoot* contained = static_cast<IRoot*>(member);
  if (VellQueried<IList> list{contained}) {
    reader->ReadList(list.get());
  } else if (VellQueried<IVellDict> dict{contained}) {
    reader->ReadDict(dict.get());
  } else if (VellQueried<IVellStructureList> structures{contained}) {
    reader->ReadStructureList(structures.get());
  } else {
    reader->ReadIRoot(contained);
  }
}

// An entry that names no interface accepts any object, since IRoot is then asked for.
const Ve::IID& RequiredInterface(const Ve::VarEntry* entry) {
  return entry->iid ? *entry->iid : IRoot::IID();
}

// The object read for a reference member as the entry's interface (one reference), or null
// for a null reference.
IRoot* ReadReferenced(IRootReaderBase* reader, const Ve::VarEntry* entry) {
  // Takes over the reference the reader hands out, so it is released on every path, including the
  // throw below.
  VellSmartPtr<IRoot> object = VellSmartPtr<IRoot>::Adopt(reader->ReadIRootClass());
  if (!object) return nullptr;
  void* out = nullptr;
  if (!object->QueryInterface(RequiredInterface(entry), &out, VELLQI_SILENT))
    throw IRootReaderException(SerialisationText::kIncorrectType);
  return static_cast<IRoot*>(out);
}

void ReadReference(IRootReaderBase* reader, void* member, const Ve::VarEntry* entry) {
  IRoot*& slot = *static_cast<IRoot**>(member);
  // The slot is emptied before the old object is unlocked and the new one read. If that read
  // throws, the member is left null instead of pointing at an object it no longer holds a
  // reference to.
  if (IRoot* old = std::exchange(slot, nullptr)) old->Unlock();
  slot = ReadReferenced(reader, entry);
}

void ReadWeakReference(IRootReaderBase* reader, void* member, const Ve::VarEntry* entry) {
  auto& weak = *static_cast<VellWeakRefBase*>(member);
  // The strong reference lasts only until this function returns, so something else must hold the
  // object for the weak member to stay set.
  VellSmartPtr<IRoot> object = VellSmartPtr<IRoot>::Adopt(ReadReferenced(reader, entry));
  weak.Assign(object.get());
}

template <class C>
C* DupText(const C* text);
template <>
char* DupText(const char* text) {
  return ZORStrDupWithTracking(text, kCStringTag, kSourceFile, __LINE__);
}
template <>
wchar_t* DupText(const wchar_t* text) {
  return ZORWStrDupWithTracking(text, kWCStringTag, kSourceFile, __LINE__);
}

template <class C>
void ReadHeapText(IRootReaderBase* reader, void* member, const Ve::VarEntry*) {
  const C* text;
  if constexpr (std::is_same_v<C, char>)
    text = reader->ReadString();
  else
    text = reader->ReadWString();
  // The copy is made before the old text is let go, so a failed allocation throws with the member
  // unchanged. A null text, unlike for the string classes, sets the member to null.
  C* copy = text ? DupText(text) : nullptr;
  if (text && !copy) throw IRootReaderException(SerialisationText::kOutOfMemory);
  // The old pointer goes to the tracking free, so whatever sets such a member elsewhere must use
  // the matching allocator.
  ZORFreeWithTracking(std::exchange(*static_cast<C**>(member), copy));
}

// A null text leaves a standard string as it is.
void ReadStdString(IRootReaderBase* reader, void* member, const Ve::VarEntry*) {
  if (const char* text = reader->ReadString()) *static_cast<std::string*>(member) = text;
}

void ReadStdWString(IRootReaderBase* reader, void* member, const Ve::VarEntry*) {
  if (const wchar_t* text = reader->ReadWString()) *static_cast<std::wstring*>(member) = text;
}

void ReadSharedString(IRootReaderBase* reader, void* member, const Ve::VarEntry*) {
  // A null text leaves the member alone here too.
  if (const char* text = reader->ReadString())
    *static_cast<VellSharedStringT<char>*>(member) = VellSharedStringT<char>(text);
}

void ReadFloats(IRootReaderBase* reader, void* member, const Ve::VarEntry* entry) {
  // The entry's size is in bytes: 12 gives 3 floats.
  const uint32_t count = entry->type == Ve::VarFloatVector ? entry->size / 4 : 1;
  reader->ReadFloatArray(static_cast<float*>(member), count);
}

using HandlerTable = std::array<VellPropertyHandler, Ve::kVarTypeCount>;

// Every code without a row here is refused; 25 (byte blocks) is handled before the table.
HandlerTable InitPropertyHandlers() {
  // Value-initialised, so a code given no row holds null, which is what HandleFound tests for.
  HandlerTable table{};
  table[Ve::VarInt] = ReadValue<int32_t, &IRootReaderBase::ReadInt32>;
  table[Ve::VarFloat] = ReadValue<float, &IRootReaderBase::ReadFloat>;
  table[Ve::VarDouble] = ReadValue<double, &IRootReaderBase::ReadDouble>;
  table[Ve::VarBool] = ReadValue<bool, &IRootReaderBase::ReadBool>;
  table[Ve::VarEmbeddedObject] = ReadContained;
  table[Ve::VarObjectRef] = ReadReference;
  table[Ve::VarString] = ReadHeapText<char>;
  table[Ve::VarString2] = ReadHeapText<char>;
  table[Ve::VarInt64] = ReadValue<int64_t, &IRootReaderBase::ReadInt64>;
  table[Ve::VarWString] = ReadHeapText<wchar_t>;
  table[Ve::VarWString2] = ReadHeapText<wchar_t>;
  table[Ve::VarFloatVector] = ReadFloats;
  table[Ve::VarWeakRef] = ReadWeakReference;
  table[Ve::VarStdString] = ReadStdString;
  table[Ve::VarStdWString] = ReadStdWString;
  table[Ve::VarUInt8] = ReadValue<uint8_t, &IRootReaderBase::ReadUInt8>;
  table[Ve::VarInt16] = ReadValue<int16_t, &IRootReaderBase::ReadInt16>;
  table[Ve::VarSharedString] = ReadSharedString;
  return table;
}

// Filled during static initialisation and constant afterwards; a static initialiser in another
// file must not count on it being ready.
const HandlerTable s_propertyHandlers = InitPropertyHandlers();

[[noreturn, gnu::cold]] void ThrowInvalidType(const char* name) {
  throw IRootReaderException(std::string(SerialisationText::kInvalidAttributeType) + name);
}

}  // namespace

// Null for a code out of range or without a row, byte blocks included, so callers must deal with
// those first.
VellPropertyHandler VellGetPropertyHandler(int32_t code) {
  return code >= 0 && code < Ve::kVarTypeCount ? s_propertyHandlers[code] : nullptr;
}

// Only adds to partOffset, so the caller starts it at 0. The walk goes from the class to its
// parents: a match two levels up, past parent offsets of 16 and 8, leaves 24.
const Ve::VarEntry* IRootReaderBase::FindEntry(const char* name, const Ve::ClassInfo* info,
                                               int32_t& partOffset) {
  tmTaskletZone zone(2, "IRootReaderBase::FindEntry");
  for (; info != nullptr; info = info->parent) {
    for (const Ve::VarEntry* entry = info->members; entry->name != nullptr; ++entry) {
      // Entries without the persist flag are passed over, and the search goes on, so a parent's
      // persisted member of the same name can still be found.
      if ((entry->editflags & Ve::EditPersist) && std::strcmp(entry->name, name) == 0) return entry;
    }
    partOffset += static_cast<int32_t>(info->parentOffset);
  }
  return nullptr;
}

void* IRootReaderBase::MemberAddress(IRoot* object, const Ve::VarEntry* entry, int32_t partOffset) {
  // Every class's first interface entry (IRoot) lies at offset 0 of its part.
  return reinterpret_cast<char*>(object->GetRoot()) + partOffset + entry->offset;
}

namespace {

// One body for both entry points, inlined into each: nested objects recurse through here, so
// it adds no frame of its own to a deep graph's stack.
[[gnu::always_inline]] inline void HandleFound(IRootReaderBase& reader, const char* name,
                                               IRoot* object, void* member,
                                               const Ve::VarEntry* entry, INotify* notifyTarget) {
  if (entry->type == Ve::VarCustomPersist) {
    // The object reads its own bytes through ICustomPersist; the entry's name tells it which block
    // is meant.
    if (VellQueried<ICustomPersist> persist{object})
      reader.ReadBinaryBlock(persist.get(), entry->name);
  } else {
    VellPropertyHandler handler = VellGetPropertyHandler(entry->type);
    // Thrown outside the try, as the text already carries this member's name.
    if (handler == nullptr) ThrowInvalidType(name);
    try {
      handler(&reader, member, entry);
    } catch (const IRootReaderException& e) {
      // Each level puts its name in front: a fault in b inside a reads "a: b: " and then the
      // message.
      throw IRootReaderException(std::string(name) + ": " + e.what());
    }
  }
  // Comes after the store, so the target sees the new value; a read that throws sends no
  // notification.
  if (notifyTarget && (entry->editflags & Ve::EditNotify)) notifyTarget->OnMemberChanged(member);
}

}  // namespace

void IRootReaderBase::HandleProperty(const char* name, IRoot* object, INotify* notifyTarget) {
  int32_t partOffset = 0;
  // A virtual call, so a reader with its own lookup, such as DictReader, is used here as well.
  const Ve::VarEntry* entry = FindEntry(name, object->ClassType(), partOffset);
  if (entry == nullptr)
    throw InvalidAttributeException(std::string(SerialisationText::kInvalidAttribute) + name);
  HandleFound(*this, name, object, MemberAddress(object, entry, partOffset), entry, notifyTarget);
}

// The entry and address must belong to this object, as nothing here checks them; name serves only
// for error texts.
void IRootReaderBase::HandleEntry(const char* name, IRoot* object, void* member,
                                  const Ve::VarEntry* entry, INotify* notifyTarget) {
  HandleFound(*this, name, object, member, entry, notifyTarget);
}
