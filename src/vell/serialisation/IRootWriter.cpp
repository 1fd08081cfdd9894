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
#include "VellMemberIterator.h"
#include "VellSharedString.h"
#include "VellWeakRef.h"
#include "ZorLog.h"
#include "python/VellModuleRegistry.h"
#include "python/VellQueried.h"
#include "serialisation/SerialisationTexts.h"

using namespace SerialisationText;

VELL_DEFINE_CLASS(IRootWriter, "vell", "IRootWriter", "") {}

namespace {

VellRegisterClass s_registration(Ve::ClassRegistration{
    IRootWriter::ClassType_(), &ClassRegistrarNullFactory, Ve::kRegistrationNoModuleType});

ZorLogChannel_t& MainChannel() {
  static ZorLogChannel_t s_channel("vell", "Main");
  return s_channel;
}

// Logs the text as an error on the main channel and returns it.
[[gnu::cold]] std::string LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string LogError(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  ZOR::LogFuncChannel(MainChannel(), ZOR::LOGTYPE_ERR, 0, "%s", text);
  return text;
}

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
  if (defaults.get()->GetRoot() == object->GetRoot()) return {};
  return defaults;
}

}  // namespace

std::string IRootWriter::WriteObjectToFile(IRoot* object, const std::wstring& path) {
  fileName = path;
  VellSmartPtr<IResFile> file;
  if (!VellCreateInstance(Ve::Clsid("vell", "ResFile"), IResFile::IID(), file.AsOut()) ||
      !file->CreateW(path))
    return kCouldntCreateFile;
  return WriteObject(object, file.get());
}

void IRootWriter::SetWriteError(std::string text) {
  if (m_writeError.empty()) m_writeError = std::move(text);
}

std::string IRootWriter::TakeWriteResult() {
  std::string result = m_writeError.empty() ? std::move(m_markerText) : std::move(m_writeError);
  m_writeError.clear();
  m_markerText.clear();
  m_depth = 0;
  m_defaults.clear();
  m_proxyClasses.clear();
  m_containerKinds.clear();
  return result;
}

void IRootWriter::WriteMembers(IRoot* object, IRoot* defaults) {
  if (WriteFailed()) return;
  if (m_depth >= kMaxNesting) return SetWriteError(kNestedTooDeeply);
  ++m_depth;
  if (IsProxyClass(object))
    if (VellQueried<IVellObjectProxy> proxy{object}) proxy->GetObjectA();
  VellSmartPtr<IRoot> defaultsHeld(defaults ? defaults : DefaultsOf(object));
  VellMemberIterator it(object);
  bool stop = false;
  while (!stop && !WriteFailed()) {
    if (skipDefaults && defaultsHeld) it.CompareRemaining(defaultsHeld.get());
    if (it.Eof()) break;
    WriteMember(object, defaultsHeld.get(), it, stop);
    it.Advance(1);
  }
  --m_depth;
}

// One fresh instance per class and write: creating the defaults anew for every object of a
// large graph would cost as much as the write itself.
IRoot* IRootWriter::DefaultsOf(IRoot* object) {
  auto [it, added] = m_defaults.try_emplace(object->ClassType());
  if (added) it->second = FreshDefaults(object);
  // A singleton's fresh instance is the object itself: then it has no defaults.
  if (it->second && it->second.get()->GetRoot() == object->GetRoot()) return nullptr;
  return it->second.get();
}

bool IRootWriter::IsProxyClass(IRoot* object) {
  auto [it, added] = m_proxyClasses.try_emplace(object->ClassType(), false);
  if (added) it->second = static_cast<bool>(VellQueried<IVellObjectProxy>{object});
  return it->second;
}

void IRootWriter::WriteContained(IRoot* contained, IRoot* defaults, const Ve::VarEntry* entry) {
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

void IRootWriter::WriteMember(IRoot* object, IRoot* defaults, const VellMemberIterator& it,
                              bool& stop) {
  const Ve::VarEntry* entry = it.GetVarEntryChecked();
  const void* member = it.GetVar();
  if (entry->type == Ve::VarCustomPersist) {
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
      return WriteContained(static_cast<IRoot*>(const_cast<void*>(member)),
                            defaults ? static_cast<IRoot*>(it.GetVar(defaults)) : nullptr, entry);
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
  WriteUnsupported(entry, it.GetClassInfo());
  stop = true;
}

void IRootWriter::WriteUnsupported(const Ve::VarEntry* entry, const Ve::ClassInfo* declaring) {
  m_markerText = LogError(kWriterMember, entry->name, declaring->clsid->GetModule(),
                          declaring->clsid->GetName());
  WriteString(kErrorMarker);
}

void IRootWriter::WriteList(IList* list) {
  const int32_t count = list->Count();
  BeginList(static_cast<uint32_t>(count));
  for (int32_t i = 0; i < count && !WriteFailed(); ++i) WriteReference(list->GetAt(i));
  EndList(static_cast<uint32_t>(count));
}

void IRootWriter::WriteDict(IVellDict* dict) {
  const int32_t count = dict->Count();
  BeginList(static_cast<uint32_t>(count));
  for (int32_t i = 0; i < count && !WriteFailed(); ++i) {
    const char* key = dict->GetAt(i);
    WriteString(key);
    WriteReference(key ? dict->Get(key) : nullptr);
  }
  EndList(static_cast<uint32_t>(count));
}
