// The YAML reader: ".red" documents into engine objects, read directly from a stream or parsed
// once into an event cache from which fresh graphs are made as often as asked (the resource
// manager keeps such readers as object builders). The reader base walks the members; the typed
// reads here take their values from libyaml's events.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "IRootReader.h"
#include "VellClass.h"
#include "VellSmartPtr.h"
#include "VellTime.h"
#include "serialisation/ReaderClassCache.h"
#include "serialisation/ReaderCreation.h"
#include "serialisation/YamlEventParser.h"
#include "serialisation/YamlEvents.h"
#include "serialisation/YamlMemberPlan.h"

class YamlReader : public IVellObjectBuilder,
                   public ICacheable,
                   public IRootReader,
                   public IRootReaderBase {
  VELL_CLASS(YamlReader, IVellObjectBuilder)

 public:
  YamlReader();
  ~YamlReader() override;

  // IRootReader
  IRoot* ReadFromStream(IVellStream* stream) override;
  bool ReadForCachingFromStream(IVellStream* stream) override;
  void SetFileName(const wchar_t* name) override;
  void SetDoInitialize(bool doInitialize) override { m_doInitialize = doInitialize; }
  void SetTimeSlice(float seconds) override { m_timeSlice = seconds < 0 ? 0 : seconds; }
  std::string GetLastError() override { return m_lastError; }

  // IVellObjectBuilder
  IRoot* CreateObjectWithYield(int32_t marker, IRoot* requester) override;
  IRoot* CreateObject(int32_t marker, IRoot* requester) override;
  void NotifyDestroy(int32_t, IRoot*) override {}
  void NotifySelected(int32_t, IRoot*) override {}

  // ICacheable: 64 bytes per cached event, and two more.
  bool IsMemoryUsageKnown() override { return true; }
  uint32_t GetMemoryUsage() override;

  // IRootReaderBase
  const Ve::VarEntry* FindEntry(const char* name, const Ve::ClassInfo* info,
                                int32_t& partOffset) override;
  void ReadDouble(double& out) override;
  void ReadFloat(float& out) override;
  void ReadBool(bool& out) override;
  void ReadUInt8(uint8_t& out) override;
  void ReadInt16(int16_t& out) override;
  void ReadInt32(int32_t& out) override;
  void ReadUInt32(uint32_t& out) override;
  void ReadInt64(int64_t& out) override;
  const char* ReadString() override;
  const wchar_t* ReadWString() override;
  void ReadBinaryBlock(ICustomPersist* object, const char* memberName) override;
  void ReadFloatArray(float* destination, uint32_t count) override;
  void ReadList(IList* list) override;
  void ReadDict(IVellDict* dict) override;
  void ReadStructureList(IVellStructureList* list) override;
  void ReadIRoot(IRoot* existing) override;
  IRoot* ReadIRootClass() override;

  bool isStrict = false;
  bool m_doInitialize = true;

 private:
  // Events.
  const yaml_event_t& GetNextEvent();
  void PushBack() { m_hasPushedBack = true; }
  void ExpectEvent(yaml_event_type_t type);
  const yaml_event_t& NextScalar();
  std::string_view ScalarText(const yaml_event_t& event) const;
  void CountNesting(const yaml_event_t& event);
  void ParseUntilMatchingEnd(yaml_event_type_t start, yaml_event_type_t end);
  void SkipValue();

  // Failures: the text with the file and line in front.
  [[noreturn]] void Fail(const std::string& message);
  void Complain(const std::string& message);
  std::string Compose(const std::string& message) const;

  // Objects.
  bool ReadMemberName(std::string& name);
  bool ReadClassType(std::string& name);
  // The class named by the mapping's first pair; null (after the complaint) for an unknown one.
  const ReaderClassCache::Class* ReadClsid();
  IRoot* ReadIRootClassInternal();
  [[gnu::noinline]] IRoot* ReadNullReference(const yaml_event_t& event);
  [[gnu::noinline]] IRoot* ReadAlias(const yaml_event_t& event);
  [[gnu::noinline]] void ComplainNotCreated(const ReaderClassCache::Class& found);
  [[gnu::noinline]] void DeferProxy(IRoot* object);
  void ReadMembers(IRoot* object);
  [[gnu::noinline]] const ReaderPlannedMember& PlanMember(YamlClassPlan& plan,
                                                          std::string_view text,
                                                          const Ve::ClassInfo* info);
  [[gnu::noinline]] void SkipUnknownMember(const std::string& name);
  void ReadMetadata(IRoot* object);
  void InitializeObject(IRoot* object);

  // Collections.
  bool ReadVectorBegin();
  bool ReadVectorNext();
  bool ReadVectorEnd();
  struct FieldDefinition {
    std::string name;
    bool named = false;  // a block scalar gave no name: it matches no field
    int32_t typeCode = 0;
    uint32_t offset = 0;
  };
  void ReadStructureFields(const std::vector<FieldDefinition>& fields, uint8_t* element);
  bool ReadFallbackVector(float* destination, uint32_t count);

  // Creation from the cache.
  IRoot* CreateObjectHelper(int32_t marker, IRoot* requester, bool yieldAllowed);
  int32_t MarkerFor(size_t position);
  void ClearCachedEvents();
  void EndRead();

  VellSmartPtr<IVellStream> m_stream;
  std::unique_ptr<YamlEventParser> m_parser;
  yaml_event_t* m_currentEvent = nullptr;  // the parser's record, or one of the cache's
  yaml_event_t* m_parseRecord = nullptr;   // the record direct reads parse into
  bool m_hasPushedBack = false;
  bool m_fromCache = false;  // a creation replays the cache; a direct read parses
  std::map<std::string, VellSmartPtr<IRoot>> m_anchors;
  std::vector<yaml_event_t*> m_cachedEvents;
  size_t m_cursor = 0;
  // Markers: 0 is the root of the current cache; a deferred proxy's value gets the next number,
  // and keeps it for every later creation. Numbers of an earlier fill are not given again.
  std::map<int32_t, size_t> m_markers;
  std::map<size_t, int32_t> m_markerAtPosition;
  int32_t m_nextMarker = 1;
  std::wstring m_fileName;
  std::string m_lastError;
  float m_timeSlice = 0.005f;
  ReaderCreation m_creation;
  int32_t m_depth = 0;  // of the events delivered
  // The texts handed out by ReadString and ReadWString, until the read or creation ends.
  std::deque<std::string> m_stringPool;
  std::deque<std::wstring> m_wideStringPool;
  ReaderClassCache m_classes;  // for one read or creation
  YamlMemberPlans m_plans;     // likewise
};
