// The object dictionary: text keys to object references, an engine object itself and the
// Python class `vell.Dict`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "IVellDict.h"
#include "NamedStdAllocator.h"
#include "VellClass.h"
#include "VellTextMap.h"
#include "python/VellCopier.h"

class ZOR_API VellDict : public IVellDict, public ICopierCustomAssignment {
  VELL_CLASS(VellDict, IVellDict)

 public:
  VellDict();
  virtual ~VellDict();

  int32_t Count() override;
  IRoot* Get(const char* key) override;
  bool Set(const char* key, IRoot* item) override;
  const char* GetAt(int32_t index) override;

  bool AssignTo(ICopierCustomAssignment* target, ICopier* copier) override;

  // Releases every object and empties the entries and the index.
  void Clear();
  // Get without the interface call, for the Python fast path (keys may hold any byte).
  IRoot* Find(std::string_view key) const { return m_entries.Find(key); }

 private:
  void InvalidateIndex();

  VellTextMap m_entries;  // each stored pointer holds one lock
  // The keys in the map's order, rebuilt by GetAt after a change.
  std::vector<const char*, NamedStdAllocator<const char*>> m_index;
  bool m_indexValid = false;
};

using VellDictObject = RootRefLockWR<VellDict>;
