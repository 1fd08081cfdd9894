// The sleeper heap.
#include "os/SynchroSleepers.h"

#include <utility>

#include "os/VellClockArithmetic.h"

// Keeps the sleeper records in one vector arranged as a binary heap: the earliest wake time is at
// index 0, and the children of i are at 2i + 1 and 2i + 2. Records with equal times are ordered by
// channel address. A single record changed in place has to be sifted up or down again.
bool SynchroSleeperHeap::Before(const SynchroSleeper& a, const SynchroSleeper& b) {
  if (a.wakeTime != b.wakeTime) return a.wakeTime < b.wakeTime;
  return reinterpret_cast<uintptr_t>(a.channel) < reinterpret_cast<uintptr_t>(b.channel);
}

bool SynchroSleeperHeap::SiftUp(size_t i) {
  const size_t start = i;
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!Before(m_items[i], m_items[parent])) break;
    std::swap(m_items[i], m_items[parent]);
    i = parent;
  }
  return i != start;
}

void SynchroSleeperHeap::SiftDown(size_t i) {
  for (;;) {
    const size_t left = 2 * i + 1;
    if (left >= m_items.size()) return;
    size_t child = left;
    if (left + 1 < m_items.size() && Before(m_items[left + 1], m_items[left])) child = left + 1;
    if (!Before(m_items[child], m_items[i])) return;
    std::swap(m_items[i], m_items[child]);
    i = child;
  }
}

void SynchroSleeperHeap::Push(const SynchroSleeper& sleeper) {
  m_items.push_back(sleeper);
  SiftUp(m_items.size() - 1);
}

SynchroSleeper SynchroSleeperHeap::Pop() {
  SynchroSleeper top = m_items.front();
  RemoveAt(0);
  return top;
}

// The last record fills the gap and may belong above or below it, so SiftDown runs only if SiftUp
// did not move it. Removing the last record itself leaves nothing to sift.
void SynchroSleeperHeap::RemoveAt(size_t i) {
  m_items[i] = m_items.back();
  m_items.pop_back();
  if (i < m_items.size() && !SiftUp(i)) SiftDown(i);
}

void SynchroSleeperHeap::SetWakeTimeAt(size_t i, int64_t wakeTime) {
  m_items[i].wakeTime = wakeTime;
  if (!SiftUp(i)) SiftDown(i);
}

void SynchroSleeperHeap::Rebase(int64_t oldTime, int64_t newTime) {
  for (SynchroSleeper& sleeper : m_items)
    sleeper.wakeTime = VellSaturatingAdd(newTime, VellSaturatingSub(sleeper.wakeTime, oldTime));
}

// The order says nothing about channels, so the search is linear.
size_t SynchroSleeperHeap::FindChannel(const PyObject* channel) const {
  for (size_t i = 0; i < m_items.size(); ++i)
    if (m_items[i].channel == channel) return i;
  return m_items.size();
}

std::vector<SynchroSleeper> SynchroSleeperHeap::TakeAll() {
  return std::exchange(m_items, {});
}
