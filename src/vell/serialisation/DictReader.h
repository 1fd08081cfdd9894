// The dictionary reader: engine objects from descriptions written as plain Python data (a dict
// per object naming its class under "type"). Errors name the key path down to the fault.
#pragma once

#include <Python.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "IRootReader.h"
#include "PyObjectPtr.h"
#include "VellClass.h"
#include "VellPointerMap.h"
#include "VellSmartPtr.h"
#include "serialisation/DictMemberPlan.h"
#include "serialisation/ReaderClassCache.h"

class DictReader : public IRoot, public IRootReaderBase {
  VELL_CLASS(DictReader, IRoot)

 public:
  DictReader() = default;
  ~DictReader() override;

  // The object desc describes (one reference for the caller; null for none); throws on bad
  // input, the reader idle again either way.
  IRoot* CreateObject(PyObject* desc);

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

  bool doInitialize = true;
  bool persistedAttributesOnly = true;

 private:
  friend class DictStructureScalars;
  // The context path, then the message; it passes HandleProperty without a member prefix.
  [[noreturn]] void RaiseError(const std::string& message);
  const Ve::VarEntry* ScanMembers(const char* name, const Ve::ClassInfo* info,
                                  int32_t& partOffset) const;
  template <class T>
  void Convert(T& out, const char* failure);
  // The text of a str (Python's own UTF-8, NUL-terminated) or of what VellExtractString takes
  // (into bytes); anything else raises failure.
  std::string_view TextOf(PyObject* value, std::string& bytes, const char* failure);
  // The class the dict in m_current names (its name joins the innermost path entry).
  const ReaderClassCache::Class& CheckedClass();
  IRoot* CreateObjectInternal();
  void ReadMembers(IRoot* object, const ReaderClassCache::Traits& traits);
  // A key not met before as this object: off the member loop, whose frame every nesting
  // level of a description repeats.
  [[gnu::noinline]] const DictPlannedKey& PlanNewKey(DictClassPlan& plan, PyObject* key,
                                                     const Ve::ClassInfo* info);
  DictPlannedKey PlanKey(const char* name, const Ve::ClassInfo* info);
  void ReadMetadata(IRoot* object, PyObject* value);
  void InitializeObject(IRoot* object, const ReaderClassCache::Traits& traits,
                        const char* zoneName);
  void StoreStructureComponent(uint32_t code, PyObject* value, uint8_t* at);
  void Reset();

  // One step of the key path; its text is made only for an error. The texts it points to live
  // while the entry is on the stack (the member key, the dictionary key being read).
  struct ContextEntry {
    const char* name = nullptr;
    const char* type = nullptr;  // the object's class name, once known
    int32_t index = -1;          // an item of the list or flat dictionary list named
    const char* key = nullptr;   // the dictionary key of that item
    bool dictionaryItem = false;
    bool hidden = false;  // off the path (a dictionary's own entry while its keys are read)
  };
  std::vector<ContextEntry> m_contextStack;  // innermost last; nested reads may move entries
  PyObject* m_current = nullptr;             // borrowed: held by its container for the call
  // The object built from each dict met in this call (null while it is being built). The map
  // holds a reference on each dict, so that its address stays its own, and on each object;
  // the reset releases them and keeps the block for the next call, which then reuses its pages
  // instead of faulting in new ones.
  VellPointerMap<IRoot*> m_anchorClassMap{"DictReader/m_anchorClassMap"};
  std::deque<std::string> m_strings;  // handed out by ReadString until the call ends
  std::deque<std::wstring> m_wideStrings;
  ReaderClassCache m_classes;
  DictMemberPlans m_plans;
  // The "type" value met last and its class: the dicts of one class share the name's str.
  PyObjectPtr m_lastTypeValue;
  const ReaderClassCache::Class* m_lastTypeClass = nullptr;
  int32_t m_depth = 0;
  bool m_busy = false;
};
