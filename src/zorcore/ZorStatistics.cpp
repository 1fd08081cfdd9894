#include "ZorStatistics.h"

#include <algorithm>
#include <new>

namespace {

// Swap-remove of the first occurrence, as the registry promises.
template <typename Array, typename Entry>
void RemoveFirst(Array& array, Entry* entry) {
  auto it = std::find(array.begin(), array.end(), entry);
  if (it == array.end()) return;
  *it = array.back();
  array.pop_back();
}

alignas(
    ZorStatistics::EntryArray) unsigned char s_entriesStorage[sizeof(ZorStatistics::EntryArray)];
alignas(ZorStatistics::DerivedEntryArray) unsigned char s_derivedEntriesStorage[sizeof(
    ZorStatistics::DerivedEntryArray)];

}  // namespace

// Built on first use, since entries register during static initialisation, and never
// destroyed: static entries leave the lists from their destructors at exit, in an order no
// translation unit controls.
ZorStatistics::EntryArray& ZorStatistics::GetEntryArray() {
  static EntryArray* s_entries = new (s_entriesStorage)
      EntryArray(NamedStdAllocator<ZorStaticStatisticsEntry*>("ZorStatistics/s_entries"));
  return *s_entries;
}

ZorStatistics::DerivedEntryArray& ZorStatistics::GetDerivedEntryArray() {
  static DerivedEntryArray* s_derivedEntries = new (s_derivedEntriesStorage) DerivedEntryArray(
      NamedStdAllocator<ZorDerivedStatisticsEntry*>("ZorStatistics/s_derivedEntries"));
  return *s_derivedEntries;
}

void ZorStatistics::Register(ZorStaticStatisticsEntry* entry) {
  GetEntryArray().push_back(entry);
}

void ZorStatistics::Unregister(ZorStaticStatisticsEntry* entry) {
  RemoveFirst(GetEntryArray(), entry);
}

void ZorStatistics::RegisterDerived(ZorDerivedStatisticsEntry* entry) {
  GetDerivedEntryArray().push_back(entry);
}

void ZorStatistics::UnregisterDerived(ZorDerivedStatisticsEntry* entry) {
  RemoveFirst(GetDerivedEntryArray(), entry);
}

void ZorStatistics::Init() {
  for (ZorStaticStatisticsEntry* entry : GetEntryArray()) entry->ResetPeak();
}

void ZorStatistics::Update() {
  for (ZorStaticStatisticsEntry* entry : GetEntryArray()) entry->Capture();
  for (ZorDerivedStatisticsEntry* entry : GetDerivedEntryArray()) {
    entry->CalcDerivedStats();
    entry->Capture();
  }
}
