// `vell.ZorStatisticsEntry`: a statistic seen from Python. It holds its settings until it is
// registered, then forwards to a core entry it creates then and never owns.
#pragma once

#include <string>

#include "VellClass.h"
#include "ZorStatisticsEntry.h"

class VellStatisticsEntry : public IRoot {
  VELL_CLASS(VellStatisticsEntry, IRoot)

 public:
  VellStatisticsEntry();
  virtual ~VellStatisticsEntry();

  // The core entry, created and registered on first use (null when out of memory).
  ZorStaticStatisticsEntry* GetOrCreateStatsEntry();
  ZorStaticStatisticsEntry* StatsEntry() const { return m_statsEntry; }
  void PointAt(ZorStaticStatisticsEntry* entry);
  // The core entry was destroyed by its owner: read 0.0 and do nothing from now on.
  static void ForgetEntry(ZorStaticStatisticsEntry* entry);

  // The script operations; nothing while there is no core entry.
  void Inc() {
    if (m_statsEntry) m_statsEntry->Inc();
  }
  void Dec() {
    if (m_statsEntry) m_statsEntry->Dec();
  }
  void Add(double value) {
    if (m_statsEntry) m_statsEntry->Add(value);
  }
  void Set(double value) {
    if (m_statsEntry) m_statsEntry->Set(value);
  }
  void ResetPeak() {
    if (m_statsEntry) m_statsEntry->ResetPeak();
  }

  ZorStaticStatisticsEntry* m_statsEntry = nullptr;
  bool m_resetPerFrame = false;
  ZorStatisticsType_t m_type = ZorStatisticsType_t::counterLow;
  std::string m_name;
  std::string m_description;
};

using VellStatisticsEntryObject = RootRefLockWR<VellStatisticsEntry>;
