// The object dictionary: text keys to object references, an engine object itself and the
// Python class `vell.Dict`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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
  // Get without the interface call, for the Python fast path (keys may hold any byte).
  IRoot* Find(std::string_view key) const {
    auto found = m_entries.find(key);
    return found == m_entries.end() ? nullptr : found->second;
  }

 private:
  // Looked up by string_view, so a look-up builds no string.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>()(key);
    }
  };
  using Entry = std::pair<const std::string, IRoot*>;
  using Entries =
      std::unordered_map<std::string, IRoot*, KeyHash, std::equal_to<>, NamedStdAllocator<Entry>>;

  void InvalidateIndex();

  Entries m_entries;  // each stored pointer holds one lock
  // The entries in the map's order, rebuilt by GetAt after a change.
  std::vector<const Entry*, NamedStdAllocator<const Entry*>> m_index;
  bool m_indexValid = false;
};

using VellDictObject = RootRefLockWR<VellDict>;
