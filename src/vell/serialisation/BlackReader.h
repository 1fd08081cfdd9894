// The black reader: checks a black file's header, keeps its string tables and object stream,
// and builds fresh object graphs from them as often as asked (the resource manager's object
// builder for a loaded file). Objects under proxies are built later, from their markers.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "IRootReader.h"
#include "VellClass.h"
#include "VellSmartPtr.h"
#include "serialisation/ReaderCreation.h"
#include "serialisation/SerialisationPython.h"

class BlackReader : public IVellObjectBuilder,
                    public ICacheable,
                    public IRootReader,
                    public IRootReaderBase {
  VELL_CLASS(BlackReader, IVellObjectBuilder)

 public:
  virtual ~BlackReader();

  // IRootReader
  IRoot* ReadFromStream(IVellStream* stream) override;
  bool ReadForCachingFromStream(IVellStream* stream) override;
  void SetFileName(const wchar_t* name) override;
  void SetDoInitialize(bool value) override { doInitialize = value; }
  void SetTimeSlice(float seconds) override { timeSlice = seconds < 0 ? 0 : seconds; }
  std::string GetLastError() override { return lastError; }

  // IVellObjectBuilder
  IRoot* CreateObjectWithYield(int32_t marker, IRoot* requester) override {
    return CreateObjectHelper(marker, requester, true);
  }
  IRoot* CreateObject(int32_t marker, IRoot* requester) override {
    return CreateObjectHelper(marker, requester, false);
  }
  void NotifyDestroy(int32_t, IRoot*) override {}
  void NotifySelected(int32_t, IRoot*) override {}

  // ICacheable
  bool IsMemoryUsageKnown() override { return true; }
  uint32_t GetMemoryUsage() override;

  // IRootReaderBase
  void ReadDouble(double& out) override { ReadRaw(&out, sizeof(out)); }
  void ReadFloat(float& out) override { ReadRaw(&out, sizeof(out)); }
  void ReadBool(bool& out) override;
  void ReadUInt8(uint8_t& out) override { ReadRaw(&out, sizeof(out)); }
  void ReadInt16(int16_t& out) override { ReadRaw(&out, sizeof(out)); }
  void ReadInt32(int32_t& out) override { ReadRaw(&out, sizeof(out)); }
  void ReadUInt32(uint32_t& out) override { ReadRaw(&out, sizeof(out)); }
  void ReadInt64(int64_t& out) override { ReadRaw(&out, sizeof(out)); }
  const char* ReadString() override;
  const wchar_t* ReadWString() override;
  void ReadBinaryBlock(ICustomPersist* object, const char* memberName) override;
  void ReadFloatArray(float* destination, uint32_t count) override;
  void ReadList(IList* list) override;
  void ReadDict(IVellDict* dict) override;
  void ReadStructureList(IVellStructureList* list) override;
  void ReadIRoot(IRoot* existing) override;
  IRoot* ReadIRootClass() override;

  // True when the stream starts with the magic and version; otherwise the reader is reset.
  // The stream is left 8 bytes on either way.
  bool IsBlackStream(IVellStream* stream);
  void Reset();

  // The Python surface.
  VellReadResult PyCreateObjectFromStream(VellStreamArgument stream);
  VellReadResult PyCreateObjectFromFile(std::wstring path);
  PyObject* PyGetVersionsSupported() { return Py_BuildValue("[i]", 1); }

 private:
  struct ClassPlan;
  struct PlanMember;
  // Every typed read: inline, so a fixed size is a plain load.
  void ReadRaw(void* out, size_t size) {
    if (size > m_dataSize - position) FailOutOfBounds();
    std::memcpy(out, m_data + position, size);
    position += size;
  }
  [[noreturn, gnu::cold]] static void FailOutOfBounds();
  uint16_t ReadStringIndex();
  // Offset of the end of a length-prefixed part that starts at the current position.
  size_t BodyEnd();
  bool ReadStringTable(IVellStream* stream);
  bool ReadWStringTable(IVellStream* stream);
  void ReadMembers(IRoot* object, ClassPlan& plan, size_t end);
  // Inlined into ReadMembers: no frame of its own in a deep graph's recursion.
  [[gnu::always_inline]] inline void ReadMember(IRoot* object, char* root, ClassPlan& plan,
                                                INotify* notify);
  bool ReadInPlace(const PlanMember& member, char* at);
  [[gnu::cold]] const PlanMember& AddMember(ClassPlan& plan, uint16_t name);
  void ReadProxy(class IVellObjectProxy* proxy, size_t end);
  void PatchStringsInStructureList(IVellStructureList* list);
  IRoot* CreateObjectHelper(int32_t marker, IRoot* requester, bool yieldAllowed);
  void CheckNesting();
  IRoot* CreateInstance(uint16_t className);
  ClassPlan& PlanOf(IRoot* object);
  // known: the object's plan when the caller has it, else null.
  bool Offers(IRoot* object, ClassPlan* known, const Ve::IID& iid);
  // The object read under an id at most m_highestId, with one more reference (null for a
  // proxied one); an id never numbered, or one still being read, is an invalid reference.
  IRoot* KnownObject(uint32_t id);
  void ForgetKnown();

  std::string fileName;
  std::string lastError;
  bool doInitialize = true;
  float timeSlice = 0.005f;
  std::vector<const char*> strings;
  std::vector<uint32_t> m_stringLengths;  // of each text of strings
  char* m_stringData = nullptr;
  size_t m_stringDataSize = 0;
  std::vector<const wchar_t*> wstrings;
  std::vector<std::wstring> m_wideTexts;  // the wide table converted from UTF-16
  size_t m_wstringDataSize = 0;
  char* m_data = nullptr;
  size_t m_dataSize = 0;
  size_t position = 0;
  // markers[0] is the root's record; the rest are proxied records, numbered from
  // m_firstMarker on, so markers of an earlier input never match this one.
  std::vector<size_t> markers;
  int32_t m_firstMarker = 1;
  std::unordered_map<size_t, int32_t> m_markerAt;  // record offset -> its marker

  // The objects of this creation by id (the idMap): a new object's id must be above every id
  // before it, so they are kept in numbering order and found by position, with no map.
  struct Known {
    uint32_t id;
    bool read;      // false while the object's own body is being read
    IRoot* object;  // one reference; null for the object under a proxy
  };
  std::vector<Known> m_known;
  uint32_t m_highestId = 0;
  ReaderCreation m_creation;
  uint32_t m_creationCount = 0;  // tells the class answers of an earlier creation apart
  int32_t m_depth = 0;

  // Per input (member names are indexes into its string table): each class's members as
  // found, and the factory of each class name, asked of the registry once per creation.
  std::unordered_map<const Ve::ClassInfo*, std::unique_ptr<ClassPlan>> m_plans;
  ClassPlan* m_lastPlan = nullptr;
  ClassPlan* m_newPlan = nullptr;  // of the object ReadIRootClass made last; null for others
  struct NamedClass {
    uint32_t creation = 0;
    Ve::ClassFactory factory = nullptr;
  };
  std::vector<NamedClass> m_classOfName;  // by string index
};
