// Sleepers of Synchro: a binary min-heap on (wake time, channel address) that can remove and
// reorder a record at any position (a priority queue cannot).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct SynchroSleeper {
  int64_t wakeTime;
  PyObject* channel;  // owned by the sleeping call while it waits
  PyObject* tasklet;  // likewise
};

class SynchroSleeperHeap {
 public:
  bool empty() const { return m_items.empty(); }
  size_t size() const { return m_items.size(); }
  const SynchroSleeper& operator[](size_t i) const { return m_items[i]; }
  const SynchroSleeper& Top() const { return m_items.front(); }

  void Push(const SynchroSleeper& sleeper);
  SynchroSleeper Pop();
  void RemoveAt(size_t i);
  // A record whose wake time changed takes its place again.
  void SetWakeTimeAt(size_t i, int64_t wakeTime);
  // The clock moves from oldTime to newTime: every wake time keeps its distance to the clock
  // (saturating at the ends of int64, which keeps the order).
  void Rebase(int64_t oldTime, int64_t newTime);
  // The first record waiting on channel; size() when none.
  size_t FindChannel(const PyObject* channel) const;
  // Moves every record out, leaving the heap empty.
  std::vector<SynchroSleeper> TakeAll();

 private:
  static bool Before(const SynchroSleeper& a, const SynchroSleeper& b);
  // Returns true when the record moved up.
  bool SiftUp(size_t i);
  void SiftDown(size_t i);

  std::vector<SynchroSleeper> m_items;
};
