// The object recycler: instances of objects loaded by path (or copied from an example) are
// watched through weak references; a dying instance whose key was asked for recently is kept in
// a pool and handed out again, and idle pools shrink by half once per time limit.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "IVellResMan.h"
#include "NamedStdAllocator.h"
#include "VellClass.h"
#include "VellPointerMap.h"
#include "VellSmartPtr.h"

class VellObjectRecycler : public IVellObjectRecycler, public IWeakRef {
  VELL_CLASS(VellObjectRecycler, IVellObjectRecycler)

 public:
  struct Entry {
    std::wstring key;
    uint32_t requests = 1;
    uint32_t live = 1;
    uint32_t maxLive = 1;
    uint32_t recycled = 0;
    // Last in, first out; each held through the interface its watch was kept on.
    std::vector<VellSmartPtr<IWeakObject>> pool;
    int64_t lastRequestTime = 0;  // simulation time
  };

  VellObjectRecycler();
  virtual ~VellObjectRecycler();

  bool RecycleOrLoad(const wchar_t* path, IRoot** out) override;
  // The same for a path in normal form already.
  bool RecycleOrLoadNormal(const std::wstring& key, IRoot** out);
  bool RecycleOrCopy(const wchar_t* key, IRoot* source, IRoot** out) override;
  void Update(int64_t now) override;
  void Clear() override;

  // A watched instance is about to be destroyed; it still holds one lock, so a new reference
  // keeps it.
  void Clear(IWeakObject* dying) override;

  // The entries in key order.
  template <class Visit>
  void ForEachEntry(Visit&& visit) const {
    for (const auto& [key, entry] : m_objectInfoByName) visit(*entry);
  }

  float timeLimit = 60.0f;

 private:
  template <class T>
  using Tagged = NamedStdAllocator<T>;
  using ByName = std::map<std::wstring, std::unique_ptr<Entry>, std::less<>,
                          Tagged<std::pair<const std::wstring, std::unique_ptr<Entry>>>>;
  // Every request enters its instance and every death takes it out again: open addressing
  // keeps both free of allocations and tree rebalancing.
  using ByObject = VellPointerMap<Entry*>;
  using EntrySet = std::set<Entry*, std::less<>, Tagged<Entry*>>;

  // The key's entry, or null. Requests come in runs of one key: the last entry found is asked
  // first (entries live until Clear, which forgets it).
  Entry* FindEntry(const std::wstring& key);
  // An instance from the key's pool, if any; `entry` is then the key's entry.
  VellSmartPtr<IWeakObject> TakeFromPool(const std::wstring& key, Entry*& entry);
  // A request: an instance from the pool, else one that make() returns, recorded under key.
  template <class Make>
  bool Serve(const std::wstring& key, Make&& make, IRoot** out);
  // `known` is the key's entry when the caller found it with nothing run since; else null.
  // `weak` is the instance's IWeakObject when the caller has it (a pooled one); else null.
  void Record(const std::wstring& key, IRoot* instance, IWeakObject* weak, Entry* known);
  bool Watch(const std::wstring& key, IRoot* instance, IWeakObject* weak, Entry* entry);

  ByName m_objectInfoByName;
  ByObject m_objectInfoByObject{"VellObjectRecycler/m_objectInfoByObject"};
  EntrySet m_objectInfosWithInstances;
  Entry* m_lastEntry = nullptr;
};
