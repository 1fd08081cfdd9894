// The class registry (the object behind `VeClasses`). Registration happens on the loading
// thread; afterwards the maps do not change, so lookups need no lock.
//
// Its Python methods (the registry's script face, `vell.classes`) are in
// python/VellClassesFace.cpp.
//
// Changes after the first version: VellClassesRegistration added.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "IVellClasses.h"
#include "NamedStdAllocator.h"
#include "VellClass.h"

class VellClasses : public IVellClasses {
  VELL_CLASS(VellClasses, IVellClasses)

 public:
  VellClasses();
  ~VellClasses();

  void RegisterClasses(const std::vector<Ve::ClassRegistration>& registrations) override;
  void RegisterClass(const Ve::ClassRegistration* registrations) override;
  void UnregisterClasses(const std::vector<Ve::ClassRegistration>& registrations) override;
  void UnregisterClsids(const Ve::ClassRegistration* registrations) override;
  const Ve::ClassRegistration* FindRegistration(const Ve::Clsid& clsid) override;
  const Ve::Clsid* FindRegistrationByName(const char* className) override;
  bool GetClsidByName(Ve::Clsid& out, const char* module, const char* className) override;
  bool CreateInstance(const Ve::Clsid& clsid, const Ve::IID& iid, void** out) override;
  bool CreateInstanceByName(const char* className, const Ve::IID& iid, void** out) override;
  bool QueryInterface(IRoot* base, const Ve::IID& iid, void** out, const Ve::ClassInfo* info,
                      int32_t flags) override;
  const Ve::VarEntry* FindMember(const char* name, const Ve::ClassInfo* info,
                                 uint32_t* partOffset) override;
  void AddLiveCount(IRoot* object, int32_t deltaA, int32_t deltaB) override;
  bool CopyObject(IRoot* source, IRoot** destination, VellPreCopyCallback preCopy,
                  void* preCopyData, VellPostCopyCallback postCopy, void* postCopyData) override;
  bool CloneObject(IRoot* source, IRoot** destination) override;
  void ProcessPendingDeletes() override;
  void ProcessAllPendingDeletes() override;
  void SetPendingDeletesEnabled(bool enabled) override;
  bool GetPendingDeletesEnabled() override;
  void AddClassPair(uintptr_t first, uintptr_t second) override;
  VellRttiType* GetRtti(const Ve::ClassInfo* info) override;

  using IVellClasses::QueryInterface;

  // Every registered class with persisted members, by class name, with those members'
  // names, type codes and array element counts, as YAML.
  ZOR_API std::string GetPersistedClassesReport();

  // The registered classes in id (hash) order.
  template <class F>
  void ForEachRegistration(F&& visit) const {
    for (const auto& [clsid, registration] : m_classes) {
      visit(*registration);
    }
  }

  size_t GetPendingDeleteCount() const { return m_pendingDeletes.size(); }

  // Script-visible settings (members of the class record).
  float maxTimeForPendingDeletes = 1.0f;  // milliseconds per pass; <= 0 empties the queue
  int32_t maxPendingDeletes = 10000;      // at or above this many queued, time is ignored

 private:
  friend bool VellAddPendingDelete(IRoot* object);

  struct TextHash {
    size_t operator()(const char* text) const noexcept;
  };
  struct TextEqual {
    bool operator()(const char* a, const char* b) const noexcept;
  };

  // By id: sorted by the identifier's hash (a flat map: it changes only at load and unload,
  // and creation by id looks it up every time).
  using ClassEntry = std::pair<Ve::Clsid, const Ve::ClassRegistration*>;
  using ClassMap = std::vector<ClassEntry, NamedStdAllocator<ClassEntry>>;
  using NameMap = std::unordered_map<
      const char*, const Ve::ClassRegistration*, TextHash, TextEqual,
      NamedStdAllocator<std::pair<const char* const, const Ve::ClassRegistration*>>>;
  using ThunkerList = std::vector<std::pair<uintptr_t, uintptr_t>,
                                  NamedStdAllocator<std::pair<uintptr_t, uintptr_t>>>;
  using PendingQueue = std::deque<IRoot*, NamedStdAllocator<IRoot*>>;

  ClassMap::iterator LowerBound(const Ve::Clsid& clsid);
  void ForgetFound(const Ve::Clsid& clsid);
  void RegisterOne(const Ve::ClassRegistration& registration);
  void UnregisterOne(const Ve::ClassRegistration& registration);
  IRoot* TakeOldestPendingDelete();

  // The registrations creation by id found last, by the low bits of the identifier's hash,
  // so a class made again skips the search. A class going empties its slot; a class coming
  // cannot stale one, as an identifier whose hash is taken is refused. One pointer a slot, so
  // threads creating at once only ever read a whole one.
  static constexpr size_t kFoundSlots = 256;
  std::atomic<const Ve::ClassRegistration*> m_found[kFoundSlots] = {};

  ThunkerList m_genericThunkers;
  ClassMap m_classes;
  NameMap m_classesByName;
  PendingQueue m_pendingDeletes;
  bool m_pendingDeletesEnabled = false;
  uint32_t m_mainThreadId;
};

// The registry singleton (built on first use; also what `VeClasses` points at).
ZOR_API VellClasses& VellGetClasses();

// The registry's own class registration for the module's class list: kept out of the module
// namespace (flag bit 0); its factory answers every request from the singleton.
ZOR_API const Ve::ClassRegistration& VellClassesRegistration();
