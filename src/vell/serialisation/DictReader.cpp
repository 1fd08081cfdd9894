// The dictionary reader and its Python type `vell.DictReader`.
#include "serialisation/DictReader.h"

#include <cstdarg>
#include <cstring>

#include "IList.h"
#include "IVellClasses.h"
#include "IVellDict.h"
#include "IVellObjectMetadata.h"
#include "IVellStructureList.h"
#include "VellSharedString.h"
#include "diagnostics/TaskletZones.h"
#include "python/VellCopier.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"
#include "python/VellPyErrors.h"
#include "python/VellPythonInterfaces.h"
#include "python/VellPythonObject.h"
#include "python/VellQueried.h"
#include "python/VellVectorTypes.h"
#include "serialisation/SerialisationFormat.h"
#include "serialisation/SerialisationTexts.h"
#include "serialisation/StructureFieldRows.h"
#include "serialisation/SerialisationZone.h"

namespace {

// Builds an object graph from nested Python dicts. CreateObject sets m_current to the description,
// and from there each step reads whatever m_current points at: CheckedClass picks the class from
// "type", ReadMembers goes through the other keys, and the typed Read methods convert single
// values or descend into further dicts. CurrentValue moves m_current down and back up, and
// m_contextStack records the path alongside for error texts. Plans, class lookups, shared objects
// and kept strings last for one call; Reset drops them on success and failure alike, so a reader
// handles one call at a time.
constexpr const char* kExpectedInt = "Expected an int";
constexpr const char* kExpectedFloat = "Expected a float";
constexpr const char* kExpectedList = "Expected a list";
constexpr const char* kExpectedDictionary = "Expected a dictionary";
constexpr const char* kErrorPrefix = "Error while creating object from dict:\n";
constexpr const char* kBusy = "DictReader is already creating an object";

// Failures of this reader; not an IRootReaderException, so HandleProperty passes them on
// without putting the member name in front (the context path names it).
class DictReaderError : public std::exception {
 public:
  // Owns its text, since the context entries it was made from are cleared before the message is
  // read.
  explicit DictReaderError(std::string text) : m_text(std::move(text)) {}
  const char* what() const noexcept override { return m_text.c_str(); }

 private:
  std::string m_text;
};

// The "type" key, made once: a lookup by C text makes and hashes a new str for every object.
PyObject* TypeKey() {
  // Interned, so it is usually the very object used as key in a dict written in source code, and
  // the lookup can match by address. It is kept for the life of the process.
  static PyObject* const s_key = PyUnicode_InternFromString("type");
  return s_key;
}

bool IsSequence(PyObject* value) {
  return PyList_Check(value) || PyTuple_Check(value);
}

// A snapshot of a list's or tuple's items: code run while reading may change the original.
PyObjectPtr Items(PyObject* sequence) {
  // An exact tuple is returned as itself with one more reference, so a copy is made for lists and
  // not for plain tuples. Null means failure, which the callers turn into bad_alloc.
  return PyObjectPtr(PySequence_Tuple(sequence), PyObjectPtr::Adopt);
}

// Sets m_current for a scope and puts the previous value back.
class CurrentValue {
 public:
  // Holds no reference to the value: the caller must keep it alive for the scope. The destructor
  // also runs during a throw.
  CurrentValue(PyObject*& current, PyObject* value) : m_current(current), m_saved(current) {
    current = value;
  }
  ~CurrentValue() { m_current = m_saved; }
  CurrentValue(const CurrentValue&) = delete;
  CurrentValue& operator=(const CurrentValue&) = delete;

 private:
  PyObject*& m_current;
  PyObject* m_saved;
};

}  // namespace

DictReader::~DictReader() {
  Reset();
}

// Map entries own a reference to their dict and, once it is built, to their object; an entry whose
// object failed midway has a null object and gives back just the dict. Depth and context are reset
// here because a throw skips the lines that would have wound them back.
void DictReader::Reset() {
  m_anchorClassMap.ForEach([](const void* dict, IRoot*& object) {
    if (object) object->Unlock();
    Py_DECREF(static_cast<PyObject*>(const_cast<void*>(dict)));
  });
  m_anchorClassMap.Reset();
  m_plans.Clear();
  m_lastTypeValue = PyObjectPtr();
  m_lastTypeClass = nullptr;
  m_classes.Clear();
  m_contextStack.clear();
  m_current = nullptr;
  m_strings.clear();
  m_wideStrings.clear();
  m_depth = 0;
}

// Puts one line per context entry in front of the message, outermost first. For member x of a B
// held in member child of an A, the lines are CreateObject(A), child(B) and x, then the message.
// An index below 0 means the entry is in no list.
void DictReader::RaiseError(const std::string& message) {
  std::string text;
  for (const ContextEntry& entry : m_contextStack) {
    if (entry.hidden) continue;
    text += "\t";
    text += entry.name;
    if (entry.dictionaryItem)
      text += SerialisationFormat(" ['%s' - %d]", entry.key, entry.index);
    else if (entry.index >= 0)
      text += SerialisationFormat(" [%d]", entry.index);
    if (entry.type) text += std::string("(") + entry.type + ")";
    text += "\n";
  }
  throw DictReaderError(text + message);
}

// Converts the current value or raises the given text with its path. The pending Python error is
// dropped first, because the failure travels on as a C++ exception.
template <class T>
void DictReader::Convert(T& out, const char* failure) {
  if (!VellExtractArgumentImpl(m_current, out, 0)) {
    PyErr_Clear();
    RaiseError(failure);
  }
}

IRoot* DictReader::CreateObject(PyObject* desc) {
  // Code run during a read, such as an object's Initialize, could call back into this reader. This
  // is refused before the try block: the Reset in there would wipe the state of the outer call.
  if (m_busy) throw DictReaderError(kBusy);
  m_busy = true;
  m_contextStack.emplace_back().name = "CreateObject";
  m_current = desc;
  try {
    IRoot* object = CreateObjectInternal();
    // The finished object carries its own reference, so it survives the release of the map and the
    // other records of this call.
    Reset();
    m_busy = false;
    return object;
  } catch (...) {
    Reset();
    m_busy = false;
    throw;
  }
}

// The view points either into the str's own UTF-8 text or into the caller's buffer, so both the
// value and the buffer must outlive it. A str that cannot be encoded falls through to the general
// conversion. Either way the text ends in a NUL, which PlanNewKey relies on.
std::string_view DictReader::TextOf(PyObject* value, std::string& bytes, const char* failure) {
  Py_ssize_t length = 0;
  if (PyUnicode_Check(value)) {
    if (const char* text = PyUnicode_AsUTF8AndSize(value, &length))
      return {text, static_cast<size_t>(length)};
  }
  PyErr_Clear();
  if (!VellExtractString(value, bytes)) {
    PyErr_Clear();
    RaiseError(failure);
  }
  return bytes;
}

// Also notes the class on the innermost context entry, so later errors can show it; the shortcut
// has to do this as well.
const ReaderClassCache::Class& DictReader::CheckedClass() {
  if (!PyDict_Check(m_current)) RaiseError(kExpectedDictionary);
  PyObject* type = PyDict_GetItem(m_current, TypeKey());
  if (!type) RaiseError("Dictionary must have a 'type' item");
  // Runs of objects usually share one type str, and comparing addresses then saves decoding and
  // lookup. The str is held in m_lastTypeValue, so its address cannot be taken over by another
  // object.
  if (type == m_lastTypeValue.get()) {
    m_contextStack.back().type = m_lastTypeClass->clsid.GetName();
    return *m_lastTypeClass;
  }
  std::string bytes;
  const std::string_view name = TextOf(type, bytes, "'type' must be a string");
  const ReaderClassCache::Class& found = m_classes.Named(name);
  if (!found.known)
    RaiseError(SerialisationFormat("Type '%s' not found in the Vell class registry",
                                   std::string(name).c_str()));
  m_contextStack.back().type = found.clsid.GetName();
  m_lastTypeValue = PyObjectPtr(type, PyObjectPtr::NewReference);
  m_lastTypeClass = &found;
  return found;
}

// Returns one reference owned by the caller, or null when the class yields no object. Members are
// set before Initialize is called, so it sees the described values. The depth limit turns endless
// or very deep nesting into an error before the native stack runs out; a throw leaves the counter
// to Reset.
IRoot* DictReader::CreateObjectInternal() {
  if (++m_depth > SerialisationText::kMaxNesting) RaiseError(SerialisationText::kNestedTooDeeply);
  VellSmartPtr<IRoot> object = VellSmartPtr<IRoot>::Adopt(ReaderClassCache::Create(CheckedClass()));
  if (!object) {
    --m_depth;
    return nullptr;
  }
  const ReaderClassCache::Traits& traits = m_classes.TraitsOf(object.get());
  ReadMembers(object.get(), traits);
  InitializeObject(object.get(), traits, "DictReader::CreateObjectInternal: Initialize");
  --m_depth;
  return object.Detach();
}

void DictReader::InitializeObject(IRoot* object, const ReaderClassCache::Traits& traits,
                                  const char* zoneName) {
  // Classes without the interface are settled by their traits, which saves querying every object.
  if (!doInitialize || !traits.initialize) return;
  if (VellQueried<IInitialize> init{object}) {
    tmTaskletZone zone(2, zoneName);
    init->Initialize();
  }
}

void DictReader::ReadMembers(IRoot* object, const ReaderClassCache::Traits& traits) {
  // Members are reported one by one just for classes that have no Initialize. A class that has it
  // gets no such reports, even with doInitialize off.
  VellQueried<INotify> notify{!traits.initialize && traits.notify ? object : nullptr};
  DictClassPlan& plan = m_plans.Of(object->ClassType());
  // Kept aside because m_current moves to each member's value during the loop. The dict itself is
  // held by whoever made it current.
  PyObject* members = m_current;
  Py_ssize_t position = 0;
  PyObject* borrowedKey = nullptr;
  PyObject* borrowedValue = nullptr;
  while (PyDict_Next(members, &position, &borrowedKey, &borrowedValue)) {
    // Held for the member's read: code run while setting it may change the dict.
    const PyObjectPtr key(borrowedKey, PyObjectPtr::NewReference);
    const PyObjectPtr value(borrowedValue, PyObjectPtr::NewReference);
    const DictPlannedKey* planned = plan.ByKey(key.get());
    if (!planned) planned = &PlanNewKey(plan, key.get(), object->ClassType());
    if (planned->kind == DictPlannedKey::Kind::Skip) continue;
    if (planned->kind == DictPlannedKey::Kind::Metadata) {
      ReadMetadata(object, value.get());
      continue;
    }
    CurrentValue current(m_current, value.get());
    // The name belongs to the planned key, which has its own allocation and stays put while nested
    // reads add keys. After a throw the entry is not popped; the error text is complete by then
    // and Reset clears the stack.
    m_contextStack.emplace_back().name = planned->member.name.c_str();
    ReadPlannedMember(*this, planned->member, object, notify.get());
    m_contextStack.pop_back();
  }
}

// Reached when a key object's address is unknown. Its text may still be known through another str,
// and then that plan is reused. The text counts up to its first NUL.
const DictPlannedKey& DictReader::PlanNewKey(DictClassPlan& plan, PyObject* key,
                                             const Ve::ClassInfo* info) {
  std::string bytes;
  const char* name = TextOf(key, bytes, "Keys in member dict must be strings").data();
  if (DictPlannedKey* known = plan.ByName(key, name)) return *known;
  DictPlannedKey added = PlanKey(name, info);
  added.key = PyObjectPtr(key, PyObjectPtr::NewReference);
  return plan.Add(std::move(added));
}

// Skipped and metadata keys get their name too, because ByName compares names whatever the kind.
// "type" needs no reading here, as CheckedClass has already used it.
DictPlannedKey DictReader::PlanKey(const char* name, const Ve::ClassInfo* info) {
  DictPlannedKey planned;
  if (std::strcmp(name, "type") == 0) {
    planned.kind = DictPlannedKey::Kind::Skip;
    planned.member.name = name;
  } else if (std::strcmp(name, "__vellmetadata__") == 0) {
    planned.kind = DictPlannedKey::Kind::Metadata;
    planned.member.name = name;
  } else {
    planned.member = PlanReaderMember(*this, name, info);
  }
  return planned;
}

void DictReader::ReadMetadata(IRoot* object, PyObject* value) {
  VellQueried<IWeakObject> weak{object};
  if (!weak) RaiseError("Metadata for a non weakref enabled object");
  if (!PyDict_Check(value)) RaiseError(kExpectedDictionary);
  // A list of pairs made up front, so the texts stay alive and the loop is unaffected by changes
  // to the dict.
  PyObjectPtr items(PyDict_Items(value), PyObjectPtr::Adopt);
  if (!items) throw std::bad_alloc();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    PyObject* text = PyTuple_GET_ITEM(pair, 1);
    // Just str is accepted here, unlike member strings, which may also be bytes. A str that has no
    // UTF-8 form gives null as well and leaves a Python error, which is cleared below.
    const char* keyText = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
    const char* valueText = PyUnicode_Check(text) ? PyUnicode_AsUTF8(text) : nullptr;
    if (!keyText || !valueText) {
      PyErr_Clear();
      RaiseError("Expected strings in metadata");
    }
    // Without a metadata store the entries are checked and then dropped.
    if (VeObjectMetadata) VeObjectMetadata->Set(weak.get(), keyText, valueText);
  }
}

// Persisted members, or with persistedAttributesOnly cleared also writable ones that are no
// property; remembered for the call (the setting cannot change during it).
const Ve::VarEntry* DictReader::FindEntry(const char* name, const Ve::ClassInfo* info,
                                          int32_t& partOffset) {
  SerialisationZone zone("DictReader::FindEntry");
  return m_classes.Member(name, info, partOffset,
                          [this](const char* wanted, const Ve::ClassInfo* c, int32_t& offset) {
                            return ScanMembers(wanted, c, offset);
                          });
}

// Searches the class first and then its parents, adding up the offsets of the steps taken: an
// entry found two levels up, over parent offsets 16 and 8, adds 24 to partOffset. An entry of the
// right name that may not be set does not end the search, so a parent's entry of that name can
// still match. On null the offset has no meaning.
const Ve::VarEntry* DictReader::ScanMembers(const char* name, const Ve::ClassInfo* info,
                                            int32_t& partOffset) const {
  for (; info != nullptr; info = info->parent) {
    for (const Ve::VarEntry* entry = info->members; entry->name != nullptr; ++entry) {
      if (std::strcmp(entry->name, name) != 0) continue;
      const bool persisted = (entry->editflags & Ve::EditPersist) != 0;
      const bool settable = (entry->editflags & Ve::EditWrite) != 0 && !entry->IsProperty();
      if (persisted || (!persistedAttributesOnly && settable)) return entry;
    }
    partOffset += static_cast<int32_t>(info->parentOffset);
  }
  return nullptr;
}

void DictReader::ReadDouble(double& out) {
  Convert(out, "Expected a double");
}
void DictReader::ReadFloat(float& out) {
  Convert(out, kExpectedFloat);
}
void DictReader::ReadBool(bool& out) {
  Convert(out, "Expected a bool");
}
void DictReader::ReadUInt8(uint8_t& out) {
  Convert(out, kExpectedInt);
}

void DictReader::ReadInt16(int16_t& out) {
  // Converted as an unsigned value and then reinterpreted, so 65535 is stored as -1.
  uint16_t value = 0;
  Convert(value, kExpectedInt);
  out = static_cast<int16_t>(value);
}

void DictReader::ReadInt32(int32_t& out) {
  Convert(out, kExpectedInt);
}
void DictReader::ReadUInt32(uint32_t& out) {
  Convert(out, kExpectedInt);
}
void DictReader::ReadInt64(int64_t& out) {
  Convert(out, kExpectedInt);
}

// The pointer comes without a length, so a text with an embedded NUL ends there for the caller.
// Converted texts are stored in m_strings, which Reset empties; the direct pointers last as long
// as the Python value.
const char* DictReader::ReadString() {
  PyErr_Clear();
  // Text Python holds as UTF-8 already is handed out as it is: the value lives through the
  // member's read.
  if (PyUnicode_Check(m_current)) {
    if (const char* utf8 = PyUnicode_AsUTF8(m_current)) return utf8;
    PyErr_Clear();
  } else if (PyBytes_Check(m_current)) {
    return PyBytes_AS_STRING(m_current);
  }
  std::string text;
  if (!VellExtractString(m_current, text)) {
    PyErr_Clear();
    RaiseError("Expected a string");
  }
  return m_strings.emplace_back(std::move(text)).c_str();
}

const wchar_t* DictReader::ReadWString() {
  std::wstring text;
  if (!VellExtractWString(m_current, text)) {
    PyErr_Clear();
    RaiseError("Expected a string");
  }
  return m_wideStrings.emplace_back(std::move(text)).c_str();
}

void DictReader::ReadBinaryBlock(ICustomPersist*, const char*) {
  RaiseError("DictReader does not support binary blocks");
}

// The length must match exactly. Items are converted one after another straight into the
// destination, so a bad item in the middle leaves the earlier floats already written.
void DictReader::ReadFloatArray(float* destination, uint32_t count) {
  if (!IsSequence(m_current)) RaiseError("Expected a list or a tuple");
  PyObjectPtr items = Items(m_current);
  if (!items) throw std::bad_alloc();
  const Py_ssize_t length = PyTuple_GET_SIZE(items.get());
  if (length != static_cast<Py_ssize_t>(count))
    RaiseError(
        SerialisationFormat("List/tuple does not match float array - expected %d floats, got %d",
                            static_cast<int32_t>(count), static_cast<int32_t>(length)));
  for (uint32_t i = 0; i < count; ++i) {
    CurrentValue current(m_current, PyTuple_GET_ITEM(items.get(), i));
    ReadFloat(destination[i]);
  }
}

// Dicts are told apart by address, so a dict used in two places gives one shared object. The null
// entered before building marks it as unfinished: meeting that mark again means the dict contains
// itself.
IRoot* DictReader::ReadIRootClass() {
  PyObject* dict = m_current;
  if (IRoot** found = m_anchorClassMap.Find(dict)) {
    if (!*found) RaiseError("Circular reference found");
    (*found)->Lock();
    return *found;
  }
  if (!PyDict_Check(dict)) RaiseError(kExpectedDictionary);
  m_anchorClassMap.Insert(dict, nullptr);
  // The reference also keeps the address from being reused by another dict during the call, which
  // would make the map return the wrong object.
  Py_INCREF(dict);  // once entered: the reset releases what the map holds
  IRoot* object = CreateObjectInternal();
  if (object) {
    // Found again: the map may have grown while the object was built.
    object->Lock();
    *m_anchorClassMap.Find(dict) = object;
  }
  return object;
}

// Fills an object its owner has already made, so the class must be exactly the same; a derived one
// is refused. Nothing is entered in the anchor map: one dict read into two existing objects fills
// both separately.
void DictReader::ReadIRoot(IRoot* existing) {
  if (++m_depth > SerialisationText::kMaxNesting) RaiseError(SerialisationText::kNestedTooDeeply);
  const Ve::Clsid& clsid = CheckedClass().clsid;
  const Ve::Clsid& own = *existing->ClassType()->clsid;
  if (!(own == clsid))
    RaiseError(SerialisationFormat("Expected type '%s' but got object of type '%s'", own.GetName(),
                                   clsid.GetName()));
  const ReaderClassCache::Traits& traits = m_classes.TraitsOf(existing);
  ReadMembers(existing, traits);
  InitializeObject(existing, traits, "DictReader::ReadIRoot: Initialize");
  --m_depth;
}

void DictReader::ReadList(IList* list) {
  tmTaskletZone zone(2, "DictReader::ReadList");
  if (!PyList_Check(m_current)) RaiseError(kExpectedList);
  PyObjectPtr items = Items(m_current);
  if (!items) throw std::bad_alloc();
  // The new contents replace the old ones, which are already gone if an element fails later.
  list->Remove(-1);
  ListInfo info;
  list->GetInfo(&info);
  IListNotify* owner = info.owner;
  const Ve::IID& elementInterface = info.elementInterface ? *info.elementInterface : IRoot::IID();
  // Taken off during the inserts, so the owner gets one Assigned notice at the end in place of one
  // per element. If an element fails, the owner is put back without a notice.
  list->SetOwner(nullptr);
  const Ve::ClassInfo* offeringClass = nullptr;
  // By index: the reads below push entries and may move this one.
  const size_t at = m_contextStack.size() - 1;
  try {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
      // Lets an error show the position: the third element of children appears as children [2].
      // The type is cleared so that the previous element's class is not shown for this one.
      m_contextStack[at].index = static_cast<int32_t>(i);
      m_contextStack[at].type = nullptr;
      CurrentValue current(m_current, PyTuple_GET_ITEM(items.get(), i));
      VellSmartPtr<IRoot> element = VellSmartPtr<IRoot>::Adopt(ReadIRootClass());
      if (!element) continue;
      // Checked here: a list refusing an element reports it as a Python error. Objects of
      // one class offer the same interfaces, so a run of them is asked once.
      const Ve::ClassInfo* elementClass = element->ClassType();
      if (elementClass != offeringClass) {
        if (!ReaderOffers(element.get(), elementInterface))
          RaiseError(SerialisationText::kIncorrectType);
        offeringClass = elementClass;
      }
      list->Insert(-1, element.get());
    }
  } catch (...) {
    list->SetOwner(owner);
    throw;
  }
  // The entry goes back to naming the member alone, as errors after the loop concern no element.
  m_contextStack[at].index = -1;
  m_contextStack[at].type = nullptr;
  list->SetOwner(owner);
  if (owner) owner->ListChanged(IListNotify::Assigned, 0, 0, nullptr, list);
}

// The description is a flat list of keys and values in turn, such as "a", {...}, "b", {...}. A
// value that yields no object leaves its key unset.
void DictReader::ReadDict(IVellDict* dict) {
  tmTaskletZone zone(2, "DictReader::ReadDict");
  if (!PyList_Check(m_current)) RaiseError(kExpectedList);
  PyObjectPtr items = Items(m_current);
  if (!items) throw std::bad_alloc();
  const Py_ssize_t length = PyTuple_GET_SIZE(items.get());
  if (length % 2 != 0) RaiseError("List for dict should have an even number of items");
  const size_t at = m_contextStack.size() - 1;  // by index: nested reads may move the entry
  std::string key;
  for (Py_ssize_t i = 0; i < length; i += 2) {
    // The entry still points at the text of the previous key, which the next extraction
    // overwrites. Hiding it keeps RaiseError from reading that pointer in the meantime.
    m_contextStack[at].hidden = true;
    m_contextStack[at].dictionaryItem = false;
    if (!VellExtractString(PyTuple_GET_ITEM(items.get(), i), key)) {
      PyErr_Clear();
      RaiseError("Key must be a string");
    }
    ContextEntry& entry = m_contextStack[at];
    entry.hidden = false;
    entry.dictionaryItem = true;
    entry.key = key.c_str();
    // The position in the flat list, not the pair's number: the second pair shows as 2.
    entry.index = static_cast<int32_t>(i);
    entry.type = nullptr;
    CurrentValue current(m_current, PyTuple_GET_ITEM(items.get(), i + 1));
    if (IRoot* object = ReadIRootClass()) {
      dict->Set(key.c_str(), object);
      object->Unlock();
    }
  }
  ContextEntry& entry = m_contextStack[at];
  entry.dictionaryItem = false;
  entry.key = nullptr;
  entry.index = -1;
  entry.type = nullptr;
}

// The dictionary reader's scalars of structure-field components, from the current value.
class DictStructureScalars final : public StructureScalarSource {
 public:
  explicit DictStructureScalars(DictReader& reader) : m_reader(reader) {}
  uint32_t Integer(uint32_t width, bool isUnsigned) override {
    // Signed kinds keep the low bytes of a 32-bit value; unsigned ones convert in range.
    if (isUnsigned && width == 1) {
      uint8_t v = 0;
      m_reader.ReadUInt8(v);
      return v;
    }
    if (isUnsigned && width == 2) {
      uint16_t v = 0;
      m_reader.Convert(v, kExpectedInt);
      return v;
    }
    if (isUnsigned) {
      uint32_t v = 0;
      m_reader.ReadUInt32(v);
      return v;
    }
    int32_t v = 0;
    m_reader.ReadInt32(v);
    return static_cast<uint32_t>(v);
  }
  float Float(bool half) override {
    float v = 0;
    if (half)
      m_reader.Convert(v, kExpectedFloat);
    else
      m_reader.ReadFloat(v);
    return v;
  }
  VellSharedStringT<char> Text() override {
    VellSharedStringT<char> text;
    m_reader.Convert(text, "Expected a string");
    return text;
  }
  // One value supplies all four floats of the row, in contrast to the scalar methods.
  void Row(float (&row)[4]) override {
    Vector4 v;
    m_reader.Convert(v, "Expected a vector");
    std::memcpy(row, v.v, sizeof(v.v));
  }
  bool Bool() override {
    bool v = false;
    m_reader.ReadBool(v);
    return v;
  }

 private:
  DictReader& m_reader;
};

// The scalar source reads from m_current, so the component is made current before the row for its
// type code pulls its value and stores it at the given place.
void DictReader::StoreStructureComponent(uint32_t code, PyObject* value, uint8_t* at) {
  CurrentValue current(m_current, value);
  DictStructureScalars scalars(*this);
  StructureFieldRowOf(code).read(scalars, at, (code & StructureFieldUnsigned) != 0);
}

void DictReader::ReadStructureList(IVellStructureList* list) {
  tmTaskletZone zone(2, "DictReader::ReadStructureList");
  if (!PyDict_Check(m_current)) RaiseError("Expected a dict");
  // An empty dict leaves the list as it is, and "items" is not required then.
  if (PyDict_GET_SIZE(m_current) == 0) return;
  PyObject* itemsValue = PyDict_GetItemString(m_current, "items");
  if (!itemsValue) RaiseError("Dictionary must have a 'items' item");
  if (!PyList_Check(itemsValue)) RaiseError("'items' must be a list");
  PyObjectPtr items = Items(itemsValue);
  if (!items) throw std::bad_alloc();
  const StructureFieldDescriptor* fields = list->GetStructureDefinition();
  const int32_t fieldCount = fields ? StructureFieldCount(fields) : 0;
  std::vector<uint8_t> element(static_cast<size_t>(list->GetElementSize()));
  // Taken off so that appending does not report every element; it is put back on both ways out and
  // is not called here.
  StructureListChangeCallback* callback = list->SetChangeCallback(nullptr);
  try {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
      PyObject* item = PyTuple_GET_ITEM(items.get(), i);
      PyObjectPtr components;
      // A structure with several fields needs a list or tuple per element, as in [[1, 2.0], [3,
      // 4.0]]. With a single field the wrapping is left out and the items are the values
      // themselves, as in [1, 3].
      if (fieldCount > 1) {
        if (!IsSequence(item)) RaiseError(kExpectedList);
        components = Items(item);
        if (!components) throw std::bad_alloc();
        const Py_ssize_t got = PyTuple_GET_SIZE(components.get());
        if (got != fieldCount)
          RaiseError(
              SerialisationFormat("List does not match structure - expected %d components, got %d",
                                  fieldCount, static_cast<int32_t>(got)));
      }
      // The buffer is reused, so it is cleared to keep bytes that no field sets at zero.
      std::fill(element.begin(), element.end(), 0);
      for (int32_t f = 0; f < fieldCount; ++f) {
        const StructureFieldDescriptor& field = fields[f];
        PyObject* value = fieldCount > 1 ? PyTuple_GET_ITEM(components.get(), f) : item;
        const uint32_t count = StructureFieldComponents(field.typeCode);
        const uint32_t width = StructureFieldRowOf(field.typeCode).width;
        if (count == 1) {
          StoreStructureComponent(field.typeCode, value, element.data() + field.offset);
          continue;
        }
        if (!IsSequence(value)) RaiseError("Expected a list or a tuple");
        PyObjectPtr values = Items(value);
        if (!values) throw std::bad_alloc();
        // Values beyond the count are ignored; fewer are refused.
        const Py_ssize_t got = PyTuple_GET_SIZE(values.get());
        if (got < static_cast<Py_ssize_t>(count))
          RaiseError(
              SerialisationFormat("List does not match structure - expected %d components, got %d",
                                  static_cast<int32_t>(count), static_cast<int32_t>(got)));
        // Components lie side by side: three of width 4 at offset 4 go to bytes 4, 8 and 12.
        for (uint32_t c = 0; c < count; ++c)
          StoreStructureComponent(field.typeCode, PyTuple_GET_ITEM(values.get(), c),
                                  element.data() + field.offset + c * width);
      }
      list->Append(element.data());
    }
  } catch (...) {
    list->SetChangeCallback(callback);
    throw;
  }
  list->SetChangeCallback(callback);
}

// ---- Python type ---------------------------------------------------------------------------

namespace {

// C++ exceptions must not pass into the interpreter, so they are turned into Python errors here:
// running out of memory becomes MemoryError, other standard exceptions the library's runtime error
// with a common prefix.
PyObject* PyCreateObject(PyObject* self, PyObject* args) {
  auto* reader = VellSelf<DictReader>(self);
  if (!reader) return nullptr;
  PyObject* desc = nullptr;
  if (!PyArg_ParseTuple(args, "O", &desc)) return nullptr;
  // The reader holds the description only for the call; keep it alive through it.
  PyObjectPtr held(desc, PyObjectPtr::NewReference);
  IRoot* object = nullptr;
  try {
    object = reader->CreateObject(desc);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(VellGetExceptionVellStdRuntimeError(),
                    (std::string(kErrorPrefix) + e.what()).c_str());
    return nullptr;
  }
  if (!object) Py_RETURN_NONE;
  PyObject* wrapper = VellWrapObjectForPython(object);
  // Gives back the reference CreateObject returned. This happens even when no wrapper could be
  // made, so the object does not leak.
  object->Unlock();
  return wrapper;
}

}  // namespace

// Python sets the two flags directly on the reader's fields. CreateObject is bound to the free
// function and not to the method, because that is where exceptions are translated.
VELL_DEFINE_CLASS(DictReader, "vell", "DictReader",
                  "DictReader constructs Vell objects from a dict.") {
  c.Member("doInitialize", &DictReader::doInitialize, Ve::EditReadWrite,
           "If set (the default), then objects are initialized in CreateObject.");
  c.Member("persistedAttributesOnly", &DictReader::persistedAttributesOnly, Ve::EditReadWrite,
           "If set (the default), then only persisted attributes can be set from the\n"
           "when creating objects. Clearing this flag allows any writable attribute\n"
           "to be set.\nNote: attributes mapped as properties, with a native getter and "
           "setter, cannot currently be set.");
  c.Method("CreateObject", &PyCreateObject,
           "Creates a Vell object from a description in the given dict.\n:param desc: object "
           "description\n:type desc: dict\n:rtype: IRoot");
}

namespace {

VellRegisterClass s_dictReaderClass(VELL_CLASS_REGISTRATION(RootRefLockWR<DictReader>, 0));

}  // namespace
