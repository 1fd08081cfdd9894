// The YAML reader: events in, objects out; direct reads parse as they go, creations replay the
// event cache.
#include "serialisation/YamlReader.h"

#include <cfloat>
#include <cstdarg>
#include <cstring>

#include "ICustomPersist.h"
#include "IList.h"
#include "IVellClasses.h"
#include "IVellDict.h"
#include "IVellObjectMetadata.h"
#include "IVellObjectProxy.h"
#include "IVellStructureList.h"
#include "VellSharedString.h"
#include "ZorLog.h"
#include "diagnostics/TaskletZones.h"
#include "IVellPaths.h"
#include "os/VellLogChannels.h"
#include "python/VellCopier.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyErrors.h"
#include "python/VellPythonObject.h"
#include "python/VellPythonInterfaces.h"
#include "python/VellQueried.h"
#include "serialisation/ReaderCreation.h"
#include "serialisation/SerialisationPython.h"
#include "serialisation/SerialisationFormat.h"
#include "serialisation/SerialisationTexts.h"
#include "serialisation/SerialisationZone.h"
#include "serialisation/StructureFieldRows.h"
#include "serialisation/VellBase64.h"
#include "streams/VellPathArgument.h"

namespace {

// The reader's own texts.
constexpr const char* kCannotRecover = "Cannot recover from previous errors, end of parsing.";
constexpr const char* kNoMapping = "mapping start event not found";
constexpr const char* kUnexpectedEnd = "Unexpected end of document";
// Direct reads and creations share the anchors, the plans and the current event, so a read started
// during a creation is refused with this text.
constexpr const char* kBusy = "Cannot read while an object is being created from this reader";
constexpr const char* kNoAnchorName = "Expected reference to an anchor but no anchor specified!";
constexpr const char* kNotAClass =
    "Expected description of class (SCALAR, MAPPING, or ALIAS) but got other event";
constexpr const char* kTypeNotSpecified = "Type of object is not specified";
constexpr const char* kErrorReadingList = "Error reading list";
constexpr const char* kErrorReadingDict = "Error reading dict";
constexpr const char* kErrorReadingStructureList = "Error reading structure list";
constexpr const char* kListGotObject =
    "Expected to read list of objects but got an object instead!";
constexpr const char* kStructureMismatch =
    "Structure list definition in the .red file does not match run-time definition. Skipping "
    "structure list.";
constexpr const char* kMetadataKey = "__vellmetadata__";

// Converting a double beyond the float range is undefined in C++, so such values become infinity
// before the cast. NaN fails both comparisons and passes through.
float Narrow(double value) {
  if (value > FLT_MAX) return INFINITY;
  if (value < -FLT_MAX) return -INFINITY;
  return static_cast<float>(value);
}

// Looks into the scalar part of the event's union, so the event must already be known to be a
// scalar.
bool IsBlockScalar(const yaml_event_t& event) {
  return event.data.scalar.style == YAML_LITERAL_SCALAR_STYLE ||
         event.data.scalar.style == YAML_FOLDED_SCALAR_STYLE;
}

// The 3- and 4-float fallback objects: their class, member names and start values.
struct FallbackVector {
  const char* type;
  uint32_t count;
  // The fourth name is null for a vector of three. The loops over the names stop at count and do
  // not reach it.
  const char* names[4];
  // What a member missing from the text keeps: a PsmQuaternion giving just y: 1 reads as 0, 1, 0,
  // 1.
  float start[4];
};
constexpr FallbackVector kFallbacks[] = {
    {"PsmVector", 3, {"x", "y", "z", nullptr}, {0, 0, 0, 0}},
    {"PsmColor", 4, {"r", "g", "b", "a"}, {0, 0, 0, 0}},
    {"PsmQuaternion", 4, {"x", "y", "z", "w"}, {0, 0, 0, 1.0f}},
};
// Indexed by the float count. ReadFloatArray returns earlier for counts other than 3 and 4, so the
// null entries are not used as messages.
constexpr const char* kNoFallback[] = {
    nullptr, nullptr, nullptr, "Expected a float sequence of 3 floats, or a fallback to PsmVector",
    "Expected a float sequence of 4 floats, or a fallback to PsmColor/PsmQuaternion"};

}  // namespace

YamlReader::YamlReader() = default;

YamlReader::~YamlReader() {
  // Gives the parse record back to the pool; the cached records are separate and go next.
  EndRead();
  ClearCachedEvents();
}

void YamlReader::SetFileName(const wchar_t* name) {
  // A null name becomes the empty one, which Compose leaves out of its messages.
  m_fileName = name ? name : L"";
}

uint32_t YamlReader::GetMemoryUsage() {
  // An estimate of 64 bytes for each cached event plus two more units, so an empty cache counts
  // 128. The sum is made in 64 bits and capped on return.
  const uint64_t bytes = (uint64_t{m_cachedEvents.size()} + 2) * 64;
  return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

// ---- Events --------------------------------------------------------------------------------

const yaml_event_t& YamlReader::GetNextEvent() {
  // Events reach the object walk through this function alone, so a long creation meets the yield
  // check at each of them.
  m_creation.YieldWhenSliceUsedUp(m_timeSlice);
  // The same event is handed out once more. This returns before CountNesting, as a start event
  // counted twice would leave the depth too high for the rest of the read.
  if (m_hasPushedBack) {
    m_hasPushedBack = false;
    return *m_currentEvent;
  }
  if (m_fromCache) {
    if (m_cursor >= m_cachedEvents.size()) Fail(kUnexpectedEnd);
    m_currentEvent = m_cachedEvents[m_cursor++];
  } else {
    if (!m_parser) Fail(kUnexpectedEnd);
    if (!m_parseRecord) {
      m_parseRecord = &YamlEventPool().Allocate()->event;
      if (!m_parseRecord) Fail(SerialisationText::kYamlOutOfMemory);
      // If the parser failed to initialise, Parse returns without touching the record. Zeroed, it
      // can still be given to yaml_event_delete by EndRead.
      std::memset(m_parseRecord, 0, sizeof(*m_parseRecord));
    } else {
      // libyaml overwrites the record without freeing its old texts. From here on, views and
      // pointers into the previous event are dead, which is why callers copy names before they go
      // on.
      yaml_event_delete(m_parseRecord);
    }
    m_currentEvent = m_parseRecord;
    if (!m_parser->Parse(*m_parseRecord)) Fail(m_parser->ErrorText());
  }
  CountNesting(*m_currentEvent);
  return *m_currentEvent;
}

// Keeps one depth for mappings and sequences together. It runs on freshly fetched events and while
// the cache is filled; the depth starts at 0 for each read, fill or creation.
void YamlReader::CountNesting(const yaml_event_t& event) {
  switch (event.type) {
    case YAML_MAPPING_START_EVENT:
    case YAML_SEQUENCE_START_EVENT:
      // libyaml itself slows down badly on deep flow collections: deep input stops early.
      if (++m_depth > SerialisationText::kMaxNesting) Fail(SerialisationText::kNestedTooDeeply);
      break;
    case YAML_MAPPING_END_EVENT:
    case YAML_SEQUENCE_END_EVENT:
      --m_depth;
      break;
    default:
      break;
  }
}

// Checks the event already fetched and takes none itself, so a GetNextEvent has to come first.
void YamlReader::ExpectEvent(yaml_event_type_t type) {
  if (m_currentEvent->type != type)
    Fail(std::string("Expected event ") + YamlEventName(type) + " but got " +
         YamlEventName(m_currentEvent->type));
}

const yaml_event_t& YamlReader::NextScalar() {
  GetNextEvent();
  ExpectEvent(YAML_SCALAR_EVENT);
  return *m_currentEvent;
}

// A view into the event, not a copy: in a direct read it lasts until the next event is parsed. The
// stored length is used, so a zero character inside the text does not end it.
std::string_view YamlReader::ScalarText(const yaml_event_t& event) const {
  return {reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length};
}

// Expects the opening event to be taken already, hence the depth of 1. Counting one kind is enough
// because libyaml nests its events properly. For the rest of {a: {b: 1}} the depth goes to 2, back
// to 1 and then to 0.
void YamlReader::ParseUntilMatchingEnd(yaml_event_type_t start, yaml_event_type_t end) {
  for (int32_t depth = 1;;) {
    // Nothing follows the end of the stream, so asking for more would not bring the end looked
    // for.
    if (m_currentEvent && m_currentEvent->type == YAML_STREAM_END_EVENT) return;
    // After an error libyaml keeps returning empty events as successes, and without this test the
    // loop would not end.
    if (m_parser && m_parser->HasError()) Fail(kCannotRecover);
    const yaml_event_t& event = GetNextEvent();
    if (event.type == start) ++depth;
    if (event.type == end && --depth == 0) return;
  }
}

// A scalar or an alias is done with the one event taken. Anchors inside a skipped value are not
// recorded, so a later alias to one of them fails as undefined.
void YamlReader::SkipValue() {
  const yaml_event_t& event = GetNextEvent();
  if (event.type == YAML_MAPPING_START_EVENT)
    ParseUntilMatchingEnd(YAML_MAPPING_START_EVENT, YAML_MAPPING_END_EVENT);
  else if (event.type == YAML_SEQUENCE_START_EVENT)
    ParseUntilMatchingEnd(YAML_SEQUENCE_START_EVENT, YAML_SEQUENCE_END_EVENT);
}

// ---- Failures ------------------------------------------------------------------------------

std::string YamlReader::Compose(const std::string& message) const {
  std::string text = YamlWideToUtf8(m_fileName.c_str());
  // After a cache fill the parser is gone: creations name no line.
  const size_t line = m_parser ? m_parser->Line() : 0;
  if (line != 0) {
    text += text.empty() ? "Line " : ", line ";
    text += std::to_string(line);
  }
  if (!text.empty()) text += ": ";
  return text + message;
}

// Does not return. Callers depend on that and go on as if the tested condition held.
void YamlReader::Fail(const std::string& message) {
  throw IRootReaderException(Compose(message));
}

// In strict mode this throws. Otherwise it returns, and the caller has to skip the value it
// complained about to stay in step with the events.
void YamlReader::Complain(const std::string& message) {
  if (isStrict) Fail(message);
  ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_WARN, 0, "%s", Compose(message).c_str());
}

// The base's lookup, remembered for the read or creation.
const Ve::VarEntry* YamlReader::FindEntry(const char* name, const Ve::ClassInfo* info,
                                          int32_t& partOffset) {
  return m_classes.Member(name, info, partOffset,
                          [this](const char* n, const Ve::ClassInfo* c, int32_t& offset) {
                            // The qualified call reaches the base's lookup; an unqualified one
                            // would come back to this override.
                            return IRootReaderBase::FindEntry(n, c, offset);
                          });
}

// ---- Scalars -------------------------------------------------------------------------------

void YamlReader::ReadDouble(double& out) {
  out = YamlReadDouble(ScalarText(NextScalar()));
}

void YamlReader::ReadFloat(float& out) {
  out = Narrow(YamlReadDouble(ScalarText(NextScalar())));
}

// Goes by number: "1" is true, and a word such as "true" has no digits and reads as false.
void YamlReader::ReadBool(bool& out) {
  int32_t value = 0;
  ReadInt32(value);
  out = value != 0;
}

void YamlReader::ReadUInt8(uint8_t& out) {
  // Saturated at 32 bits and then cut to the low byte: "300" gives 44 and "-1" gives 255.
  out = static_cast<uint8_t>(YamlReadInt32(ScalarText(NextScalar())));
}

void YamlReader::ReadInt16(int16_t& out) {
  // Cut to 16 bits in the same way: "40000" gives -25536.
  out = static_cast<int16_t>(YamlReadInt32(ScalarText(NextScalar())));
}

void YamlReader::ReadInt32(int32_t& out) {
  out = YamlReadInt32(ScalarText(NextScalar()));
}

void YamlReader::ReadUInt32(uint32_t& out) {
  // Negative text gives 0 here, unlike in the narrower reads, which wrap.
  out = YamlReadUInt32(ScalarText(NextScalar()));
}

void YamlReader::ReadInt64(int64_t& out) {
  out = YamlReadInt64(ScalarText(NextScalar()));
}

// A literal or folded block scalar is not text here: null.
const char* YamlReader::ReadString() {
  const yaml_event_t& event = NextScalar();
  if (IsBlockScalar(event)) return nullptr;
  // The pool owns the text, and the pointer is good until EndRead or the end of the creation
  // clears the pool. Whoever keeps the string longer must copy it.
  return m_stringPool.emplace_back(ScalarText(event)).c_str();
}

const wchar_t* YamlReader::ReadWString() {
  const yaml_event_t& event = NextScalar();
  if (IsBlockScalar(event)) return nullptr;
  return m_wideStringPool.emplace_back(YamlUtf8ToWide(ScalarText(event))).c_str();
}

void YamlReader::ReadBinaryBlock(ICustomPersist* object, const char* memberName) {
  const std::string_view text = ScalarText(NextScalar());
  if (text.size() > UINT32_MAX) Fail(SerialisationText::kYamlOutOfMemory);
  // Four characters give at most three bytes, so a buffer as long as the text has room for the
  // result and for the decoder's wider stores.
  std::vector<uint8_t> bytes(text.size());
  const uint32_t length = VellBase64Decode(text.data(), static_cast<uint32_t>(text.size()),
                                           bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (length == 0) return;  // the member keeps its block
  // The object provides the memory, and the block is filled before CommitBlock hands it over, so
  // the member is not given a half-written one.
  void* block = object->AllocateBlock(memberName, length);
  if (!block) Fail(SerialisationText::kYamlOutOfMemory);
  std::memcpy(block, bytes.data(), length);
  object->CommitBlock(memberName, block, length);
}

// ---- Objects -------------------------------------------------------------------------------

bool YamlReader::ReadMemberName(std::string& name) {
  const yaml_event_t& event = GetNextEvent();
  // The event that was not a name, normally the end of the mapping, is used up here. Loops over
  // members therefore end just behind the mapping.
  if (event.type != YAML_SCALAR_EVENT) return false;
  // A copy: the record is reused by the value's events.
  name.assign(ScalarText(event));
  return true;
}

bool YamlReader::ReadClassType(std::string& name) {
  // The type has to be the first member: the object must exist before the other members can be
  // read into it.
  if (ScalarText(NextScalar()) != "type") return false;
  name.assign(ScalarText(NextScalar()));
  return true;
}

// Null means that the type is unknown and the reader is not strict. The caller then still has to
// skip the rest of the mapping.
const ReaderClassCache::Class* YamlReader::ReadClsid() {
  std::string name;
  if (!ReadClassType(name)) Fail(kTypeNotSpecified);
  const ReaderClassCache::Class& found = m_classes.Named(name);
  if (found.known) return &found;
  Complain("Type '" + name + "' not found in Vell class registry");
  return nullptr;
}

// Objects nest through this function: its frame, and ReadIRootClassInternal's, stay small (the
// rare paths live in functions of their own) so that deep graphs fit the stack.
IRoot* YamlReader::ReadIRootClass() {
  const yaml_event_t& event = GetNextEvent();
  switch (event.type) {
    case YAML_MAPPING_START_EVENT:
      return ReadIRootClassInternal();
    case YAML_SCALAR_EVENT:
      return ReadNullReference(event);
    case YAML_ALIAS_EVENT:
      return ReadAlias(event);
    default:
      Fail(kNotAClass);
  }
}

IRoot* YamlReader::ReadNullReference(const yaml_event_t& event) {
  const std::string_view text = ScalarText(event);
  // The style is not looked at, so a quoted "null" counts as well.
  if (text == "null" || text == "~") return nullptr;
  Fail("Expected 'null' or '~' but got: " + std::string(text));
}

IRoot* YamlReader::ReadAlias(const yaml_event_t& event) {
  if (!event.data.alias.anchor) Fail(kNoAnchorName);
  const std::string name(reinterpret_cast<const char*>(event.data.alias.anchor));
  // An anchor can be missing, which is an error; present but null, when DeferProxy left its object
  // in the cache; or set to a finished object.
  const auto found = m_anchors.find(name);
  if (found == m_anchors.end())
    Fail("Reference to anchor '" + name + "' that hasn't been previously defined!");
  if (!found->second) {
    Complain("Reference to anchor '" + name +
             "' that hasn't been previously set - referencing inside a proxy?");
    return nullptr;
  }
  // The caller gets a reference of its own, just as for a newly made object, since callers such as
  // ReadList release what they receive.
  return found->second.CopyOut();
}

IRoot* YamlReader::ReadIRootClassInternal() {
  SerialisationZone zone("YamlReader::ReadIRootClassInternal");
  // Runs with the mapping start as the current event, so the anchor has to be taken before
  // ReadClsid fetches the next one.
  const char* anchorText = reinterpret_cast<const char*>(m_currentEvent->data.mapping_start.anchor);
  // Copied: the event's record is reused by the events that follow.
  std::unique_ptr<std::string> anchor(anchorText ? new std::string(anchorText) : nullptr);
  const ReaderClassCache::Class* found = ReadClsid();
  // Adopt takes over the reference from Create, so an exception thrown while the members are read
  // releases the unfinished object.
  VellSmartPtr<IRoot> object =
      VellSmartPtr<IRoot>::Adopt(found ? ReaderClassCache::Create(*found) : nullptr);
  if (!object) {
    // For an unknown type ReadClsid has complained already. This covers a known class whose object
    // could not be made.
    if (found) ComplainNotCreated(*found);
    // The mapping start and the type are used up, so this runs to the end of this object and the
    // reader goes on with what follows it.
    ParseUntilMatchingEnd(YAML_MAPPING_START_EVENT, YAML_MAPPING_END_EVENT);
    return nullptr;
  }
  // Only a cached event can be returned to later. A direct read has its proxied value in front of
  // it just once and reads it now.
  if (m_fromCache && m_classes.TraitsOf(object.get()).proxy)
    DeferProxy(object.get());
  else
    ReadMembers(object.get());
  // Comes after the members, so that Initialize finds them filled in.
  InitializeObject(object.get());
  // Known only once read: an alias from inside its own graph would make a reference cycle,
  // which counting never frees, so it reads as an anchor not yet defined.
  if (anchor) m_anchors[*anchor] = object;
  return object.Detach();
}

void YamlReader::ComplainNotCreated(const ReaderClassCache::Class& found) {
  Complain(std::string("Type '") + found.clsid.GetName() + "' not found in Vell class registry");
}

// The proxied value is left in the cache; the proxy makes it through this reader later.
void YamlReader::DeferProxy(IRoot* object) {
  VellQueried<IVellObjectProxy> proxy{object};
  std::string name;
  if (!ReadMemberName(name)) return;  // an empty proxy
  if (name != "object")
    Fail(SerialisationFormat("Error handling property '%s' - skipping it", name.c_str()));
  // The member's name is used up and the value not yet fetched, so m_cursor is the position of the
  // value's first event.
  proxy->SetBuilder(this, MarkerFor(m_cursor));
  const yaml_event_t& value = GetNextEvent();
  if (value.type == YAML_MAPPING_START_EVENT && value.data.mapping_start.anchor)
    m_anchors[reinterpret_cast<const char*>(value.data.mapping_start.anchor)] = nullptr;
  // The skip below starts at depth 1 for the proxy's own mapping. The value's start has to be seen
  // by it, or the value's end would be taken for the proxy's.
  PushBack();
  ParseUntilMatchingEnd(YAML_MAPPING_START_EVENT, YAML_MAPPING_END_EVENT);
}

void YamlReader::InitializeObject(IRoot* object) {
  // The traits are asked first, so objects of classes without the interface are not queried for
  // it.
  if (!m_doInitialize || !m_classes.TraitsOf(object).initialize) return;
  if (VellQueried<IInitialize> init{object}) {
    SerialisationZone zone("Vell/yamlReader/init");
    init->Initialize();
  }
}

// Reads name and value pairs until an event that is not a scalar, normally the end of the mapping,
// which is used up here.
void YamlReader::ReadMembers(IRoot* object) {
  SerialisationZone zone("YamlReader::ReadMembers");
  const ReaderClassCache::Traits& traits = m_classes.TraitsOf(object);
  // INotify is used just for objects that do not offer IInitialize; the others are told through
  // InitializeObject once they are complete.
  VellQueried<INotify> notify{!traits.initialize && traits.notify ? object : nullptr};
  YamlClassPlan& plan = m_plans.Of(object->ClassType());
  for (bool first = true;; first = false) {
    const yaml_event_t& event = GetNextEvent();
    if (event.type != YAML_SCALAR_EVENT) break;
    // The name's record is reused by the value's events: the plan keeps what is needed.
    const std::string_view text = ScalarText(event);
    // The key has its special meaning in first place only. Further down it is looked up like an
    // ordinary member.
    if (first && text == kMetadataKey) {
      ReadMetadata(object);
      continue;
    }
    // Objects of one class tend to name their members in the same order, so the plan usually hits
    // at its first try.
    const ReaderPlannedMember* member = plan.ByText(text);
    if (!member) member = &PlanMember(plan, text, object->ClassType());
    try {
      ReadPlannedMember(*this, *member, object, notify.get());
    } catch (const InvalidAttributeException&) {
      // SkipUnknownMember takes the next event as the start of the value, so the exception has to
      // come before any of the value has been read.
      SkipUnknownMember(member->name);
    }
  }
}

const ReaderPlannedMember& YamlReader::PlanMember(YamlClassPlan& plan, std::string_view text,
                                                  const Ve::ClassInfo* info) {
  // The view is not terminated by a zero, so the lookup gets a copy. No event is fetched before
  // Add has stored the text, which keeps the view good.
  return plan.Add(text, PlanReaderMember(*this, std::string(text).c_str(), info));
}

void YamlReader::SkipUnknownMember(const std::string& name) {
  // In strict mode this throws, and the value is not skipped.
  Complain(SerialisationFormat("Error handling attribute '%s' - skipping it", name.c_str()));
  SkipValue();
}

void YamlReader::ReadMetadata(IRoot* object) {
  VellQueried<IWeakObject> weak{object};
  GetNextEvent();
  ExpectEvent(YAML_MAPPING_START_EVENT);
  std::string key;
  for (;;) {
    const yaml_event_t& event = GetNextEvent();
    if (event.type == YAML_MAPPING_END_EVENT) return;
    ExpectEvent(YAML_SCALAR_EVENT);
    // Copied because in a direct read the value's event overwrites the key's record.
    key.assign(ScalarText(event));
    const std::string value(ScalarText(NextScalar()));
    // Without a weak object or the metadata service the pairs are still read, so that the events
    // stay in step.
    if (weak && VeObjectMetadata) VeObjectMetadata->Set(weak.get(), key.c_str(), value.c_str());
  }
}

// Fills an object that exists already. It takes a mapping alone, neither null nor an alias, and
// does not record an anchor on that mapping.
void YamlReader::ReadIRoot(IRoot* existing) {
  GetNextEvent();
  ExpectEvent(YAML_MAPPING_START_EVENT);
  const ReaderClassCache::Class* found = ReadClsid();
  if (!found) {
    ParseUntilMatchingEnd(YAML_MAPPING_START_EVENT, YAML_MAPPING_END_EVENT);
    return;
  }
  const Ve::Clsid& clsid = found->clsid;
  const Ve::Clsid& own = *existing->ClassType()->clsid;
  // The classes must be the same: a derived class in the text counts as a mismatch and is skipped.
  if (own == clsid) {
    ReadMembers(existing);
    InitializeObject(existing);
    return;
  }
  Complain(std::string("Expected type '") + own.GetName() + "' but got object of type '" +
           clsid.GetName() + "' - skipping it");
  ParseUntilMatchingEnd(YAML_MAPPING_START_EVENT, YAML_MAPPING_END_EVENT);
}

// ---- Collections ---------------------------------------------------------------------------

bool YamlReader::ReadVectorBegin() {
  const yaml_event_t& event = GetNextEvent();
  if (event.type == YAML_SEQUENCE_START_EVENT) return true;
  if (event.type == YAML_MAPPING_START_EVENT) Fail(kListGotObject);
  PushBack();
  return false;
}

// Looks one event ahead. An element is pushed back for the read that follows, while the end is
// used up and stays the current event, which is what ReadVectorEnd tests.
bool YamlReader::ReadVectorNext() {
  if (GetNextEvent().type == YAML_SEQUENCE_END_EVENT) return false;
  PushBack();
  return true;
}

bool YamlReader::ReadVectorEnd() {
  // Fetches nothing. After ReadVectorNext returned false, the end is already the current event.
  if (m_currentEvent->type == YAML_SEQUENCE_END_EVENT) return true;
  PushBack();
  return false;
}

void YamlReader::ReadList(IList* list) {
  SerialisationZone zone("YamlReader::ReadList");
  list->Remove(-1);
  if (!ReadVectorBegin()) Fail(kErrorReadingList);
  ListInfo info;
  list->GetInfo(&info);
  IListNotify* owner = info.owner;
  const Ve::IID& elementInterface = info.elementInterface ? *info.elementInterface : IRoot::IID();
  // Without an owner the single inserts report nothing to it. It gets one Assigned notification
  // after the loop instead.
  list->SetOwner(nullptr);
  try {
    while (ReadVectorNext()) {
      VellSmartPtr<IRoot> element = VellSmartPtr<IRoot>::Adopt(ReadIRootClass());
      // Nulls, among them objects of unknown type in a tolerant read, are dropped and leave no
      // gap, so later elements move up.
      if (!element) continue;
      // Checked here: a list refusing an element reports it as a Python error.
      if (!ReaderOffers(element.get(), elementInterface)) Fail(SerialisationText::kIncorrectType);
      list->Insert(-1, element.get());
    }
  } catch (...) {
    // The owner is put back on failure too, but without a notification.
    list->SetOwner(owner);
    throw;
  }
  list->SetOwner(owner);
  if (owner) owner->ListChanged(IListNotify::Assigned, 0, 0, nullptr, list);
}

void YamlReader::ReadDict(IVellDict* dict) {
  SerialisationZone zone("YamlReader::ReadDict");
  if (!ReadVectorBegin()) Fail(kErrorReadingDict);
  // Keys and values alternate in one flat sequence: [a, {...}, b, {...}] gives the entries a and
  // b. Entries already in the dictionary are not cleared.
  while (ReadVectorNext()) {
    // Pool strings stay put until the read ends: the key outlives the value's read.
    const char* key = ReadString();
    if (!key) Fail(kErrorReadingDict);
    // A null value leaves the key untouched; it is not set to null.
    if (IRoot* value = ReadIRootClass()) {
      dict->Set(key, value);
      // Gives back the reference that came with ReadIRootClass.
      value->Unlock();
    }
  }
}

void YamlReader::ReadFloatArray(float* destination, uint32_t count) {
  const yaml_event_t& event = GetNextEvent();
  if (event.type == YAML_SEQUENCE_START_EVENT) {
    GetNextEvent();
    // For a count of 3, [1, 2] leaves the third float as it was. [1, 2, 3, 4] stops at the 4, and
    // the check for the sequence's end then fails.
    for (uint32_t stored = 0; m_currentEvent->type == YAML_SCALAR_EVENT && stored < count;) {
      destination[stored++] = Narrow(YamlReadDouble(ScalarText(*m_currentEvent)));
      GetNextEvent();
    }
    ExpectEvent(YAML_SEQUENCE_END_EVENT);
    return;
  }
  if (count != 3 && count != 4) return;
  // The mapping start is used up, so the fallback goes straight on with the type. The index is
  // good because count is 3 or 4 here.
  if (!ReadFallbackVector(destination, count)) Fail(kNoFallback[count]);
}

bool YamlReader::ReadFallbackVector(float* destination, uint32_t count) {
  std::string type;
  if (!ReadClassType(type)) return false;
  for (const FallbackVector& fallback : kFallbacks) {
    // Both must agree: a PsmColor where three floats are wanted matches no row and gives false.
    if (fallback.count != count || type != fallback.type) continue;
    float values[4];
    // Filled in a local copy, so the destination changes only when the whole object has been read.
    std::memcpy(values, fallback.start, sizeof(values));
    std::string name;
    while (ReadMemberName(name)) {
      float value = 0;
      ReadFloat(value);
      // A member with another name is read as a float as well and then ignored.
      for (uint32_t i = 0; i < count; ++i)
        if (name == fallback.names[i]) values[i] = value;
    }
    std::memcpy(destination, values, count * sizeof(float));
    return true;
  }
  return false;
}

// Expects a mapping of exactly two members in this order: "structure", a sequence of [name, type
// code, offset], and "items", a sequence with one inner sequence for each element.
void YamlReader::ReadStructureList(IVellStructureList* list) {
  SerialisationZone zone("YamlReader::ReadStructureList");
  GetNextEvent();
  if (m_currentEvent->type != YAML_MAPPING_START_EVENT)
    Fail("Expected a mapping start event while reading a structure list");
  std::string name;
  if (!ReadMemberName(name)) Fail("Expected 'structure'");
  if (name != "structure")
    Fail(SerialisationFormat("Expected 'structure' - got '%s'", name.c_str()));

  std::vector<FieldDefinition> fileFields;
  if (!ReadVectorBegin()) Fail(kErrorReadingStructureList);
  while (ReadVectorNext()) {
    FieldDefinition field;
    // The results of these calls are not looked at. They step over the brackets and push values
    // back, and the scalar reads between them fail by themselves on an event of another kind.
    ReadVectorBegin();
    ReadVectorNext();
    // A name written as a block scalar reads as null. The field then stays unnamed and cannot
    // match a runtime field.
    if (const char* text = ReadString()) {
      field.name = text;
      field.named = true;
    }
    ReadVectorNext();
    ReadInt32(field.typeCode);
    ReadVectorNext();
    ReadUInt32(field.offset);
    ReadVectorNext();
    ReadVectorEnd();
    fileFields.push_back(std::move(field));
  }
  ReadVectorEnd();

  if (!ReadMemberName(name)) Fail(kErrorReadingStructureList);
  if (name != "items") Fail(SerialisationFormat("Expected 'items' - got '%s'", name.c_str()));
  std::vector<FieldDefinition> runtimeFields;
  // The runtime table ends at the first null name; a null table gives no fields.
  for (const StructureFieldDescriptor* field = list->GetStructureDefinition(); field && field->name;
       ++field)
    runtimeFields.push_back(
        {field->name, true, static_cast<int32_t>(field->typeCode), field->offset});
  if (!ReadVectorBegin()) Fail(kErrorReadingStructureList);

  bool same = fileFields.size() == runtimeFields.size();
  // Compared position by position, so the same fields in another order are a mismatch too.
  for (size_t i = 0; same && i < fileFields.size(); ++i) {
    same = fileFields[i].named && fileFields[i].name == runtimeFields[i].name &&
           fileFields[i].typeCode == runtimeFields[i].typeCode &&
           fileFields[i].offset == runtimeFields[i].offset;
  }
  // Goes to the log directly and not through Complain, so a mismatch does not throw even in strict
  // mode.
  if (!same) ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_WARN, 0, "%s", kStructureMismatch);
  // The file's offsets are outside input: a mismatching list is read without storing anything.
  std::vector<uint8_t> element(same ? static_cast<size_t>(list->GetElementSize()) : 0);
  // Taken off while the list is filled, so that single appends are not reported, and put back on
  // both ways out.
  StructureListChangeCallback* callback = list->SetChangeCallback(nullptr);
  try {
    while (ReadVectorNext()) {
      // An item is one sequence of exactly the fields: a value left over would never be
      // consumed, and the loop would read it as the next item for ever.
      if (!ReadVectorBegin()) Fail(kErrorReadingStructureList);
      // One buffer serves all items. Clearing it keeps values of the item before out of the next,
      // and an empty item is appended as zeros.
      std::fill(element.begin(), element.end(), 0);
      if (ReadVectorNext()) {
        // On a mismatch the file's own fields steer the read, since they describe how many values
        // there are to use up. The null element makes sure that nothing is stored.
        ReadStructureFields(same ? runtimeFields : fileFields, same ? element.data() : nullptr);
        if (ReadVectorNext()) Fail(kErrorReadingStructureList);
      }
      if (same) list->Append(element.data());
    }
  } catch (...) {
    list->SetChangeCallback(callback);
    throw;
  }
  list->SetChangeCallback(callback);
  ReadVectorEnd();
  // The items' end has been taken, so the next event must close the mapping; a third member is an
  // error.
  GetNextEvent();
  if (m_currentEvent->type != YAML_MAPPING_END_EVENT)
    Fail("Expected a mapping end event while reading a structure list");
}

namespace {

// The YAML reader's scalars of structure-field components.
class YamlStructureScalars final : public StructureScalarSource {
 public:
  explicit YamlStructureScalars(YamlReader& reader) : m_reader(reader) {}
  // Returns the bits of the number in 32 bits, with the narrow widths zero-extended.
  uint32_t Integer(uint32_t width, bool isUnsigned) override {
    if (width == 1) {
      uint8_t value = 0;
      m_reader.ReadUInt8(value);  // signed or not, the low byte of the decimal value
      return value;
    }
    if (width == 2) {
      int16_t value = 0;
      m_reader.ReadInt16(value);
      // Unsigned fields come through the signed read as well: "65535" becomes -1 there and 65535
      // again in this cast. Without it the sign would spread over the upper half.
      return static_cast<uint16_t>(value);
    }
    if (isUnsigned) {
      uint32_t value = 0;
      m_reader.ReadUInt32(value);
      return value;
    }
    int32_t value = 0;
    m_reader.ReadInt32(value);
    // Keeps the bits, so -1 is returned as 4294967295.
    return static_cast<uint32_t>(value);
  }
  float Float(bool half) override {
    if (half) {
      double value = 0;
      m_reader.ReadDouble(value);
      // The same narrowing as in ReadFloat, so a value beyond the float range is infinity on both
      // ways.
      return Narrow(value);
    }
    float value = 0;
    m_reader.ReadFloat(value);
    return value;
  }
  VellSharedStringT<char> Text() override {
    // A block scalar gives no text: the field gets the empty string.
    const char* text = m_reader.ReadString();
    return VellSharedStringT<char>(text ? text : "");
  }
  // With a count of 4, a row may also be written as a PsmColor or PsmQuaternion object.
  void Row(float (&row)[4]) override { m_reader.ReadFloatArray(row, 4); }
  bool Bool() override {
    bool value = false;
    m_reader.ReadBool(value);
    return value;
  }

 private:
  YamlReader& m_reader;
};

}  // namespace

// Reads one item's values in the order of the fields. The item's opening bracket has been taken by
// the caller, who also checks that nothing is left over.
void YamlReader::ReadStructureFields(const std::vector<FieldDefinition>& fields, uint8_t* element) {
  YamlStructureScalars scalars(*this);
  for (const FieldDefinition& field : fields) {
    const uint32_t code = static_cast<uint32_t>(field.typeCode);
    const uint32_t components = StructureFieldComponents(code);
    const StructureFieldRow& row = StructureFieldRowOf(code);
    const bool isUnsigned = (code & StructureFieldUnsigned) != 0;
    // Several components stand in a sequence of their own, while a single one is a bare value.
    if (components > 1) {
      ReadVectorBegin();
      ReadVectorNext();
    }
    // Without an element the values are read all the same, into nothing.
    uint8_t discarded[16];
    // Components lie one after the other: offset 8, width 4 and three components fill the bytes
    // from 8, 12 and 16.
    for (uint32_t i = 0; i < components; ++i)
      row.read(scalars, element ? element + field.offset + i * row.width : discarded, isUnsigned);
    if (components > 1) {
      // The inner sequence's end is taken when it comes next; another event is pushed back for the
      // read that follows.
      if (GetNextEvent().type != YAML_SEQUENCE_END_EVENT) PushBack();
      ReadVectorEnd();
    }
  }
}

// ---- Reading and creating ------------------------------------------------------------------

void YamlReader::EndRead() {
  if (m_parseRecord) {
    // The texts are freed first, because the pool takes back the record and knows nothing of what
    // libyaml allocated for it.
    yaml_event_delete(m_parseRecord);
    YamlEventPool().Free(reinterpret_cast<PoolAllocatedYamlEvent*>(m_parseRecord));
    m_parseRecord = nullptr;
  }
  // It may have pointed to the record just given back.
  m_currentEvent = nullptr;
  m_hasPushedBack = false;
  m_parser.reset();
  m_stream = nullptr;
  // Pointers handed out by ReadString end here, so members must have taken their copies by now.
  m_stringPool.clear();
  m_wideStringPool.clear();
}

IRoot* YamlReader::ReadFromStream(IVellStream* stream) {
  tmTaskletZone zone(2, "YamlReader::ReadFromStream");
  if (!stream) return nullptr;
  // A creation may be waiting in the middle of its events, and this read would replace the anchors
  // and plans it still uses.
  if (m_creation.Running()) {
    m_lastError = kBusy;
    return nullptr;
  }
  m_stream = stream;
  m_parser = std::make_unique<YamlEventParser>(stream);
  m_fromCache = false;
  m_depth = 0;
  // Anchors name objects of one document only.
  m_anchors.clear();
  // What is remembered about classes and members serves one read and is looked up afresh in the
  // next.
  m_classes.Clear();
  m_plans.Clear();
  VellSmartPtr<IRoot> result;
  try {
    // Runs to the end of the stream and not just to the end of the first object, so an error
    // further down makes the whole read fail. With several documents the last object is returned.
    for (bool readOne = false;;) {
      if (m_parser->HasError()) Fail(kCannotRecover);
      // Tested before fetching: past the end libyaml would give empty events without end.
      if (m_currentEvent && m_currentEvent->type == YAML_STREAM_END_EVENT) {
        if (readOne) break;
        Fail(kNoMapping);
      }
      if (GetNextEvent().type == YAML_MAPPING_START_EVENT) {
        result = VellSmartPtr<IRoot>::Adopt(ReadIRootClassInternal());
        readOne = true;
      }
    }
  } catch (const IRootReaderException& e) {
    m_lastError = e.what();
    // Releases what was built before the failure, so the caller gets a whole object or null.
    result = nullptr;
  } catch (const std::bad_alloc&) {
    m_lastError = SerialisationText::kYamlOutOfMemory;
    result = nullptr;
  }
  EndRead();
  return result.Detach();
}

bool YamlReader::ReadForCachingFromStream(IVellStream* stream) {
  tmTaskletZone zone(2, "YamlReader::ReadForCachingFromStream");
  if (!stream) return false;
  if (m_creation.Running()) {
    m_lastError = kBusy;
    return false;
  }
  // The old cache goes first, so it is lost even when the new input turns out to be bad.
  ClearCachedEvents();
  // The markers name positions of the cache just emptied: none is valid any more.
  m_markers.clear();
  m_markerAtPosition.clear();
  m_stream = stream;
  m_parser = std::make_unique<YamlEventParser>(stream);
  m_depth = 0;
  bool filled = true;
  try {
    // The end-of-stream event is cached too, which lets a replay recognise the end.
    while (m_cachedEvents.empty() || m_cachedEvents.back()->type != YAML_STREAM_END_EVENT) {
      if (m_parser->HasError()) Fail(kCannotRecover);
      // Room first, so that a record taken is never lost to a failed growth.
      if (m_cachedEvents.size() == m_cachedEvents.capacity())
        m_cachedEvents.reserve(m_cachedEvents.capacity() * 2 + 1024);
      PoolAllocatedYamlEvent* record = YamlEventPool().Allocate();
      if (!record) Fail(SerialisationText::kYamlOutOfMemory);
      if (!m_parser->Parse(record->event)) {
        // A failed Parse leaves no texts in the record, so it goes back to the pool without
        // yaml_event_delete.
        YamlEventPool().Free(record);
        Fail(m_parser->ErrorText());
      }
      m_cachedEvents.push_back(&record->event);
      m_currentEvent = &record->event;
      // Comes after the record is in the cache: if the nesting is too deep and this throws,
      // ClearCachedEvents below frees the record with the others.
      CountNesting(record->event);
    }
  } catch (const IRootReaderException& e) {
    m_lastError = e.what();
    filled = false;
  } catch (const std::bad_alloc&) {
    m_lastError = SerialisationText::kYamlOutOfMemory;
    filled = false;
  }
  m_currentEvent = nullptr;
  // The cache holds the complete events, so replays need neither the parser nor the stream.
  EndRead();
  if (!filled) ClearCachedEvents();
  if (!filled || m_cachedEvents.empty()) return false;
  // The first mapping start is the root. After the stream and document starts it is normally at
  // index 2.
  size_t root = 0;
  while (root < m_cachedEvents.size() && m_cachedEvents[root]->type != YAML_MAPPING_START_EVENT)
    ++root;
  // Without a mapping there is no marker either, so a later creation is refused as having an
  // invalid one.
  if (root == m_cachedEvents.size()) return false;
  // Numbers go on from the earlier input's: its markers stay refused.
  m_markers[0] = root;
  m_markerAtPosition[root] = 0;
  return true;
}

int32_t YamlReader::MarkerFor(size_t position) {
  const auto found = m_markerAtPosition.find(position);
  // A position keeps its marker. Creating the same graph again gives its proxies the numbers they
  // had and does not make the tables grow.
  if (found != m_markerAtPosition.end()) return found->second;
  const int32_t marker = m_nextMarker++;
  m_markers[marker] = position;
  m_markerAtPosition[position] = marker;
  return marker;
}

void YamlReader::ClearCachedEvents() {
  if (m_cachedEvents.empty()) return;
  for (yaml_event_t* event : m_cachedEvents) {
    yaml_event_delete(event);
    YamlEventPool().Free(reinterpret_cast<PoolAllocatedYamlEvent*>(event));
  }
  m_cachedEvents.clear();
  // clear keeps the array's memory, so this is what gives it back.
  m_cachedEvents.shrink_to_fit();
  // The pool is shared by the whole process, so whether its blocks can go depends on the records
  // others use, too.
  YamlCompactEventPoolIfIdle();
}

IRoot* YamlReader::CreateObjectWithYield(int32_t marker, IRoot* requester) {
  return CreateObjectHelper(marker, requester, true);
}

IRoot* YamlReader::CreateObject(int32_t marker, IRoot* requester) {
  return CreateObjectHelper(marker, requester, false);
}

IRoot* YamlReader::CreateObjectHelper(int32_t marker, IRoot* requester, bool yieldAllowed) {
  tmTaskletZone zone(2, "YamlReader::CreateObjectHelper");
  const bool mayYield = ReaderCreation::MayYield(yieldAllowed);
  if (m_creation.Running() &&
      !m_creation.WaitForOther(mayYield, requester, YamlWideToUtf8(m_fileName.c_str())))
    return nullptr;
  // Looked up after the wait, because the cache and its markers may have been replaced in the
  // meantime.
  const auto found = m_markers.find(marker);
  if (found == m_markers.end()) {
    m_lastError = SerialisationText::kInvalidMarker;
    return nullptr;
  }
  // Lives until the function returns, so the clean-up below still belongs to this creation.
  ReaderCreation::Scope creation(m_creation, mayYield, GetRawRoot());
  m_fromCache = true;
  // The marker's position is that of a mapping start, and the replay begins with that event.
  m_cursor = found->second;
  m_hasPushedBack = false;
  m_depth = 0;
  // A creation knows just the anchors inside its own value. An alias in a proxied value to an
  // object outside it is therefore reported as undefined.
  m_anchors.clear();
  m_classes.Clear();
  m_plans.Clear();
  IRoot* result = creation.ReadRoot(*this, m_lastError);
  m_currentEvent = nullptr;
  m_hasPushedBack = false;
  // Drops the references the anchors hold, so the result does not share its objects with the idle
  // reader. The cached events stay for the next creation.
  m_anchors.clear();
  m_fromCache = false;
  m_stringPool.clear();
  m_wideStringPool.clear();
  return result;
}

// ---- Python type ---------------------------------------------------------------------------

namespace {

constexpr const char* kFailedToCreate = "Failed to create an object from YAML";

YamlReader* ReaderOf(PyObject* self) {
  return VellSelf<YamlReader>(self);
}

// The object wrapped, or RuntimeError with the reader's last error.
PyObject* ObjectOrRaise(YamlReader* reader, IRoot* object) {
  if (!object) {
    const std::string error = reader->GetLastError();
    PyErr_SetString(VellGetExceptionVellStdRuntimeError(),
                    error.empty() ? kFailedToCreate : error.c_str());
    return nullptr;
  }
  PyObject* wrapper = VellWrapObjectForPython(object);
  // Released after wrapping, so that the object is still alive while its wrapper is made.
  object->Unlock();
  return wrapper;
}

PyObject* ReadFromBytes(YamlReader* reader, const char* data, size_t size) {
  VellSmartPtr<IVellMemStream> stream;
  // The memory stream takes a 32-bit size. Larger input and a stream that could not be made both
  // raise MemoryError.
  if (size > UINT32_MAX || !VeClasses->CreateInstance(Ve::Clsid("vell", "MemStream"),
                                                      IVellMemStream::IID(), stream.AsOut()))
    return PyErr_NoMemory();
  // The caller's bytes, read in place: the reader never writes to its stream.
  if (size) stream->SetBuffer(const_cast<char*>(data), static_cast<uint32_t>(size));
  return ObjectOrRaise(reader, reader->ReadFromStream(stream.get()));
}

PyObject* PyCreateObjectFromString(PyObject* self, PyObject* args) {
  YamlReader* reader = ReaderOf(self);
  // The count is checked first because PyTuple_GET_ITEM does no bounds check.
  if (!reader || !VellCheckArgumentCount(args, 1, 0)) return nullptr;
  PyObject* text = PyTuple_GET_ITEM(args, 0);
  if (PyBytes_Check(text))
    return ReadFromBytes(reader, PyBytes_AS_STRING(text), PyBytes_GET_SIZE(text));
  Py_ssize_t size = 0;
  // The UTF-8 text belongs to the str object, which the argument tuple keeps alive during the
  // read.
  const char* data = PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
  if (!data) {
    // A str with lone surrogates has no UTF-8 form and sets an encoding error, which is replaced
    // by the argument error.
    PyErr_Clear();
    VellRaiseArgumentError(0, "basestring");
    return nullptr;
  }
  return ReadFromBytes(reader, data, static_cast<size_t>(size));
}

PyObject* PyCreateObjectFromStream(PyObject* self, PyObject* args) {
  YamlReader* reader = ReaderOf(self);
  // Declared outside the condition, so that the stream it holds lasts for the whole read.
  VellStreamArgument stream;
  if (!reader || !VellCheckArgumentCount(args, 1, 0) ||
      !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 0), stream, 0))
    return nullptr;
  return ObjectOrRaise(reader, reader->ReadFromStream(stream.stream));
}

PyObject* PyCreateObjectFromFile(PyObject* self, PyObject* args) {
  YamlReader* reader = ReaderOf(self);
  std::wstring path;
  if (!reader || !VellCheckArgumentCount(args, 1, 0) ||
      !VellExtractPathArgument(PyTuple_GET_ITEM(args, 0), path, 0))
    return nullptr;
  VellSmartPtr<IVellStream> stream;
  if (!VePaths || !VePaths->Open(path.c_str(), &stream)) {
    PyErr_SetString(VellGetExceptionVellStdRuntimeError(),
                    ("Couldn't open file " + YamlWideToUtf8(path.c_str())).c_str());
    return nullptr;
  }
  // Set before the read, so that its messages name the file, and after opening, so that a failed
  // open keeps the former name. It stays for later reads.
  reader->SetFileName(path.c_str());
  return ObjectOrRaise(reader, reader->ReadFromStream(stream.get()));
}

PyObject* PyIsMemoryUsageKnown(PyObject* self, PyObject* args) {
  YamlReader* reader = ReaderOf(self);
  if (!reader || !VellCheckArgumentCount(args, 0, 0)) return nullptr;
  return PyBool_FromLong(reader->IsMemoryUsageKnown());
}

PyObject* PyGetMemoryUsage(PyObject* self, PyObject* args) {
  YamlReader* reader = ReaderOf(self);
  if (!reader || !VellCheckArgumentCount(args, 0, 0)) return nullptr;
  return PyLong_FromUnsignedLong(reader->GetMemoryUsage());
}

// The method table gets the addresses of these signatures, so they are objects at namespace scope
// and not temporaries.
const Ve::FunctionSignature kFromStringSignature =
    Ve::FunctionSignature::Of("IRoot", {"basestring"});
const Ve::FunctionSignature kFromStreamSignature =
    Ve::FunctionSignature::Of("IRoot", {"IVellStream| None"});
const Ve::FunctionSignature kFromFileSignature = Ve::FunctionSignature::Of("IRoot", {"basestring"});
const Ve::FunctionSignature kKnownSignature = Ve::FunctionSignature::Of("bool", {});
const Ve::FunctionSignature kUsageSignature = Ve::FunctionSignature::Of("int", {});

}  // namespace

VELL_DEFINE_CLASS(YamlReader, "vell", "YamlReader",
                  "YamlReader constructs vell objects from red files.") {
  using C = YamlReader;
  c.Interface<IRootReader>();
  c.Interface<IVellObjectBuilder>();
  c.Interface<ICacheable>();
  c.Member("isStrict", &C::isStrict, Ve::EditReadWrite,
           "If set, then unrecognized classes and attributes are treated as errors\n"
           "and an exception is thrown. Otherwise a warning is written to the log.");
  // Turned off, it also silences direct reads, since InitializeObject tests it on both ways.
  c.Member("doInitialize", &C::m_doInitialize, Ve::EditReadWrite,
           "If set (the default), then objects are initialized in CreateObject.");
  c.Method("CreateObjectFromString", &PyCreateObjectFromString,
           "Creates an object from the given yaml representation.\n:param yamlString: string "
           "containing YAML\n:returns: The object corresponding to the yaml representation.",
           &kFromStringSignature);
  c.Method("CreateObjectFromStream", &PyCreateObjectFromStream,
           "Creates an object from a yaml representation read from the given stream.\n:param "
           "stream: vell stream\n:returns:  The object corresponding to the yaml representation.",
           &kFromStreamSignature);
  c.Method("CreateObjectFromFile", &PyCreateObjectFromFile,
           "Creates an object from a yaml representation read from the given file.\n:param "
           "filename: res path\n:returns: The object corresponding to the yaml representation.",
           &kFromFileSignature);
  c.Method("IsMemoryUsageKnown", &PyIsMemoryUsageKnown, "Is the memory usage known?",
           &kKnownSignature);
  c.Method("GetMemoryUsage", &PyGetMemoryUsage, "Return the memory usage of the object.",
           &kUsageSignature);
}

namespace {

VellRegisterClass s_yamlReaderClass(VELL_CLASS_REGISTRATION(RootRefLockWR<YamlReader>, 0));

}  // namespace
