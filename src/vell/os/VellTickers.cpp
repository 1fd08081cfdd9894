// Tickers. A ticker may unregister itself or another while ticking: the walks then leave a
// mark and the entry goes once they are over.
#include "os/VellTickers.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "ITaskletTimer.h"
#include "IVellPyOS.h"
#include "ZORMemory.h"
#include "diagnostics/TaskletZones.h"
#include "os/VellOSChannels.h"

namespace {

// Keeps two sets of tickers and drives them once per frame: a plain list in registration order,
// and a heap of catch-up records with the earliest due time in front. Each walk raises a shared
// counter, and while it is above zero, unregistering marks the entry it finds instead of erasing
// it, so indexes and record pointers stay usable. Each walk ends by purging the marked entries,
// which does nothing until the outermost walk is over. The catch-up walk repeats overdue tickers
// until they are up to date or out of budget, then reports how long the caller may wait.
const char* TickerName(const char* name) {
  return name ? name : "(null ticker?)";
}

// Heap order: the earlier due time first; on a tie the greater name (unsigned bytes) first.
template <class Record>
bool TicksLater(const Record* a, const Record* b) {
  // The standard heap functions put the greatest element in front, so ordering by "later" brings
  // the earliest due record there.
  if (a->nextDue != b->nextDue) return a->nextDue > b->nextDue;
  return std::strcmp(TickerName(a->name), TickerName(b->name)) < 0;
}

// Counts a walk for the life of the scope.
class WalkScope {
 public:
  explicit WalkScope(int32_t& walks) : m_walks(walks) { ++m_walks; }
  ~WalkScope() { --m_walks; }

 private:
  // A count rather than a flag, so a walk started from inside a ticker does not end the protection
  // of the outer one.
  int32_t& m_walks;
};

void AfterTicker(const char* name, bool checkHeaps) {
  if (PyOS) PyOS->PyFlushError(TickerName(name));
  if (checkHeaps && !ZORValidateGuardedBlocks())
    ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_ERR, 0, "Heap corrupt after ticking %s",
                        TickerName(name));
}

}  // namespace

VellTickers::VellTickers()
    : m_tickers(NamedStdAllocator<TickerEntry>("VellOS/mTickers")),
      m_catchupHeap(NamedStdAllocator<CatchupRecord*>("VellOS/mCatchUpTickerHeap")) {}

void VellTickers::Register(IVellEvents* ticker, const char* name) {
  // Names are compared by address, not by text, and only the pointer is kept. The string must
  // outlive the registration, and unregistering needs the same pointer.
  for (const TickerEntry& entry : m_tickers)
    if (entry.ticker == ticker && entry.name == name) return;
  m_tickers.push_back({ticker, name});
}

void VellTickers::Unregister(IVellEvents* ticker, const char* name) {
  auto found = std::find_if(m_tickers.begin(), m_tickers.end(), [&](const TickerEntry& entry) {
    return entry.ticker == ticker && entry.name == name;
  });
  if (found == m_tickers.end()) return;
  if (m_walks > 0)
    found->ticker = nullptr;
  else
    m_tickers.erase(found);
}

void VellTickers::RegisterCatchup(IVellCatchupTicker* ticker, const char* name, int64_t intervalMs,
                                  int64_t budget, int64_t wallclockTime) {
  // An interval of 0 or less never catches up: it would tick without end in one frame.
  if (intervalMs <= 0) {
    ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_ERR, 0,
                        "Catch-up ticker %s refused: its interval is %lld ms", TickerName(name),
                        static_cast<long long>(intervalMs));
    return;
  }
  // Records marked as removed are passed over, so a ticker unregistered during a walk can register
  // again before the purge.
  for (const CatchupRecord* record : m_catchupHeap)
    if (!record->removed && record->ticker == ticker && record->name == name) return;
  auto* record = static_cast<CatchupRecord*>(ZORMallocWithTracking(
      sizeof(CatchupRecord), "VellOS::RegisterForCatchupTicks::CatchupTicker", __FILE__, __LINE__));
  if (!record) return;  // the allocator has logged it
  *record = {ticker, name, wallclockTime + intervalMs * 10'000, intervalMs * 10'000, budget, budget,
             false,  false};
  m_catchupHeap.push_back(record);
  std::push_heap(m_catchupHeap.begin(), m_catchupHeap.end(), TicksLater<CatchupRecord>);
}

void VellTickers::UnregisterCatchup(IVellCatchupTicker* ticker, const char* name) {
  auto found = std::find_if(m_catchupHeap.begin(), m_catchupHeap.end(), [&](CatchupRecord* r) {
    return !r->removed && r->ticker == ticker && r->name == name;
  });
  if (found == m_catchupHeap.end()) return;
  if (m_walks > 0) {
    (*found)->removed = true;
    return;
  }
  // The last record fills the freed slot, which may break the heap order, hence the full rebuild.
  // If the found record is itself the last, the copy changes nothing and the pop drops it.
  ZORFreeWithTracking(*found);
  *found = m_catchupHeap.back();
  m_catchupHeap.pop_back();
  std::make_heap(m_catchupHeap.begin(), m_catchupHeap.end(), TicksLater<CatchupRecord>);
}

void VellTickers::Purge() {
  // An inner walk leaves the marked entries to the outer one, which may still hold an index or a
  // pointer to them.
  if (m_walks > 0) return;
  std::erase_if(m_tickers, [](const TickerEntry& entry) { return entry.ticker == nullptr; });
  const size_t before = m_catchupHeap.size();
  std::erase_if(m_catchupHeap, [](CatchupRecord* record) {
    if (!record->removed) return false;
    ZORFreeWithTracking(record);
    return true;
  });
  if (m_catchupHeap.size() != before)
    std::make_heap(m_catchupHeap.begin(), m_catchupHeap.end(), TicksLater<CatchupRecord>);
}

void VellTickers::TickRegular(const VellTickFrame& frame) {
  {
    WalkScope walk(m_walks);
    // By index: a ticker registered meanwhile may move the vector.
    for (size_t i = 0; i < m_tickers.size(); ++i) {
      // A copy, because the tick may move the vector or null this entry, while its name is still
      // needed afterwards.
      const TickerEntry entry = m_tickers[i];
      if (!entry.ticker) continue;
      VellTimerContext context(TickerName(entry.name));
      entry.ticker->Tick(frame.clock.wallclockTime, frame.clock.simTime, entry.name);
      AfterTicker(entry.name, frame.checkHeaps);
    }
  }
  Purge();
}

void VellTickers::TickVariable(const VellTickFrame& frame) {
  {
    WalkScope walk(m_walks);
    for (size_t i = 0; i < m_catchupHeap.size(); ++i) {
      CatchupRecord* record = m_catchupHeap[i];
      if (record->removed) continue;
      tmTaskletZone zone(2, "VellOS/PumpOS/VariableTickers");
      VellTimerContext context(TickerName(record->name));
      record->ticker->Tick(frame.clock.wallclockTime, frame.deltaSeconds, record->name);
      // The tick may have unregistered this record, so the mark is read again. The memory is still
      // there, since freeing waits for the purge.
      if (!record->removed) record->ticker->AfterTicks(frame.clock.wallclockTime, record->name);
      AfterTicker(record->name, frame.checkHeaps);
    }
  }
  Purge();
}

std::optional<int32_t> VellTickers::TickCatchup(const VellTickFrame& frame, IVellOS& os) {
  if (m_catchupHeap.empty()) return std::nullopt;
  // A reference into the frame's clock: if a ticker sets the time, the loop condition and the
  // due-time tests below use the new value.
  const int64_t& wallclockTime = frame.clock.wallclockTime;
  {
    WalkScope walk(m_walks);
    TrackableStdVector<CatchupRecord*> outOfBudget(
        NamedStdAllocator<CatchupRecord*>("VellOS::PumpOS::outOfBudgetTickers"));
    auto pop = [this] {
      std::pop_heap(m_catchupHeap.begin(), m_catchupHeap.end(), TicksLater<CatchupRecord>);
      CatchupRecord* record = m_catchupHeap.back();
      m_catchupHeap.pop_back();
      return record;
    };
    auto push = [this](CatchupRecord* record) {
      m_catchupHeap.push_back(record);
      std::push_heap(m_catchupHeap.begin(), m_catchupHeap.end(), TicksLater<CatchupRecord>);
    };
    int64_t last = os.GetActualTime();
    while (!m_catchupHeap.empty() && m_catchupHeap.front()->nextDue <= wallclockTime) {
      CatchupRecord* record = pop();
      if (record->removed) {
        outOfBudget.push_back(record);  // back on the heap, then purged with the others
        continue;
      }
      tmTaskletZone zone(2, "VellOS/PumpOS/CatchupTickers");
      VellTimerContext context(TickerName(record->name));
      record->ticker->Tick(wallclockTime, frame.deltaSeconds, record->name);
      record->ticked = true;
      AfterTicker(record->name, frame.checkHeaps);
      const int64_t now = os.GetActualTime();
      const int64_t elapsed = now - last;
      // Moves on from the old due time, not from now, so missed ticks are made up. With an
      // interval of 100,000, a due time of 100,000 and a wall clock of 350,000, three ticks bring
      // it to 400,000, budget permitting.
      record->nextDue += record->interval;
      if (record->nextDue > wallclockTime) {
        record->remainingBudget = record->fullBudget;
        push(record);
      } else if (record->remainingBudget > elapsed) {
        // Continuing the numbers above with a budget of 30,000 and ticks costing 20,000: the first
        // leaves 10,000, and the second no longer fits, so the record is set aside, still due at
        // 300,000.
        record->remainingBudget -= elapsed;
        push(record);
      } else {
        // Refilled now for the next frame. The record stays off the heap until the loop ends,
        // otherwise the loop would pick it again at once.
        record->remainingBudget = record->fullBudget;
        outOfBudget.push_back(record);
      }
      last = now;
    }
    for (CatchupRecord* record : outOfBudget) push(record);
    // The ticked flag turns several catch-up ticks of a record into one AfterTicks call in the
    // frame.
    for (size_t i = 0; i < m_catchupHeap.size(); ++i) {
      CatchupRecord* record = m_catchupHeap[i];
      if (!record->ticked) continue;
      record->ticked = false;
      if (!record->removed) record->ticker->AfterTicks(wallclockTime, record->name);
    }
  }
  Purge();
  if (m_catchupHeap.empty()) return std::nullopt;
  // Clamped, not truncated, to the 32 bits of the wake-up.
  const int64_t ms = (m_catchupHeap.front()->nextDue - wallclockTime) / 10'000;
  // Negative when a ticker ran out of budget while overdue: due at 300,000 with the clock at
  // 350,000 gives -5 ms.
  return static_cast<int32_t>(std::clamp<int64_t>(ms, INT32_MIN, INT32_MAX));
}
