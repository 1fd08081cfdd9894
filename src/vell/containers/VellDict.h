// The object dictionary: text keys to object references, an engine object itself and the
// Python class `vell.Dict`.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "IVellDict.h"
#include "NamedStdAllocator.h"
#include "VellClass.h"
#include "python/VellCopier.h"

class VellDict : public IVellDict, public ICopierCustomAssignment {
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

 private:
  using Entry = std::pair<const std::string, IRoot*>;
  using Entries = std::unordered_map<std::string, IRoot*, std::hash<std::string>,
                                     std::equal_to<std::string>, NamedStdAllocator<Entry>>;

  void InvalidateIndex();

  Entries m_entries;  // each stored pointer holds one lock
  // The entries in the map's order, rebuilt by GetAt after a change.
  std::vector<const Entry*, NamedStdAllocator<const Entry*>> m_index;
  bool m_indexValid = false;
};

using VellDictObject = RootRefLockWR<VellDict>;
