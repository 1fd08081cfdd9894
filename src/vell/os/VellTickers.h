// Tickers: regular ones once a frame; catch-up ones as often as their interval needs, within a
// budget of their own, or once a frame in the simple loop.
#pragma once

#include <cstdint>
#include <optional>

#include "IVellOS.h"
#include "TrackableContainer.h"
#include "ZorExport.h"

// What a frame hands its tickers.
struct VellTickFrame {
  const VeInfo& clock;  // read at each tick: a ticker may set the time
  float deltaSeconds;
  bool checkHeaps;  // the heaps are validated after every tick
};

class ZOR_API VellTickers {
 public:
  VellTickers();
  VellTickers(const VellTickers&) = delete;
  VellTickers& operator=(const VellTickers&) = delete;

  void Register(IVellEvents* ticker, const char* name);
  void Unregister(IVellEvents* ticker, const char* name);
  // First due one interval after `wallclockTime`.
  void RegisterCatchup(IVellCatchupTicker* ticker, const char* name, int64_t intervalMs,
                       int64_t budget, int64_t wallclockTime);
  void UnregisterCatchup(IVellCatchupTicker* ticker, const char* name);

  void TickRegular(const VellTickFrame& frame);
  // The simple loop: every catch-up ticker once, tick then after-ticks.
  void TickVariable(const VellTickFrame& frame);
  // Budgets are measured on the actual time of `os`. Answers the milliseconds until the
  // earliest due ticker, nothing when there is none.
  std::optional<int32_t> TickCatchup(const VellTickFrame& frame, IVellOS& os);

 private:
  struct TickerEntry {
    IVellEvents* ticker;  // null once unregistered during a walk
    const char* name;
  };
  struct CatchupRecord {
    IVellCatchupTicker* ticker;
    const char* name;
    int64_t nextDue;  // wall clock, 100 ns
    int64_t interval;
    int64_t remainingBudget;
    int64_t fullBudget;
    bool ticked;
    bool removed;  // unregistered during a walk; freed when the walk ends
  };

  // Drops the entries and records unregistered while a walk was under way.
  void Purge();

  TrackableStdVector<TickerEntry> m_tickers;
  TrackableStdVector<CatchupRecord*> m_catchupHeap;
  int32_t m_walks = 0;
};
