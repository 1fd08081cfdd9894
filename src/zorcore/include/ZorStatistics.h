// The registry of statistics entries and the per-frame capture. None of it takes a lock:
// registration and Update run on the main thread.
#pragma once

#include "TrackableContainer.h"
#include "ZorStatisticsEntry.h"

class ZOR_API ZorStatistics {
 public:
  using EntryArray = TrackableStdVector<ZorStaticStatisticsEntry*>;
  using DerivedEntryArray = TrackableStdVector<ZorDerivedStatisticsEntry*>;

  // Appends; no duplicate check.
  static void Register(ZorStaticStatisticsEntry* entry);
  // Removes the first occurrence; the last entry moves into its place.
  static void Unregister(ZorStaticStatisticsEntry* entry);
  static void RegisterDerived(ZorDerivedStatisticsEntry* entry);
  static void UnregisterDerived(ZorDerivedStatisticsEntry* entry);

  static EntryArray& GetEntryArray();
  static DerivedEntryArray& GetDerivedEntryArray();

  // Sets every entry's peak to 0.
  static void Init();
  // Captures every entry in list order, then computes and captures every derived entry.
  static void Update();
  static void Shutdown() {}
};
