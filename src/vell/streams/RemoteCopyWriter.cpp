// The cache folder's writer thread and its bounded queue.
#include "streams/RemoteCopyWriter.h"

#include <vector>

#include "streams/VellGilRelease.h"

namespace {

void StoreNow(const RemoteCopyWriter::Copy& copy) {
  const PlatformStoreOutcome outcome = PlatformStoreFileNoReplace(
      copy.folder, copy.name, copy.size ? copy.data.get() : "", copy.size);
  if (copy.done) copy.done(outcome);
}

}  // namespace

bool RemoteCopyWriter::HasRoomFor(size_t size) const {
  return m_finished || m_queue.empty() ||
         (m_queuedBytes + size <= kMostQueuedBytes && m_queue.size() < kMostQueuedCopies);
}

template <class Ready>
void RemoteCopyWriter::WaitUntil(Ready ready) {
  {
    std::lock_guard lock(m_mutex);
    if (ready()) return;
  }
  // Without the interpreter lock, which is taken back only after this mutex is left.
  VellGilRelease unlocked;
  std::unique_lock lock(m_mutex);
  m_changed.wait(lock, ready);
}

void RemoteCopyWriter::Store(Copy copy) {
  WaitUntil([&] { return HasRoomFor(copy.size); });
  std::unique_lock lock(m_mutex);
  if (m_finished) {
    lock.unlock();
    StoreNow(copy);
    return;
  }
  if (!m_thread.HasThread()) m_thread = ZorThread([this] { Run(); });
  m_pending.insert(copy.Path());
  m_queuedBytes += copy.size;
  m_queue.push_back(std::move(copy));
  m_changed.notify_all();
}

void RemoteCopyWriter::Run() {
  ZorSetThreadName(nullptr, "VellCopyWriter");
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_changed.wait(lock, [&] { return m_finished || !m_queue.empty(); });
    if (m_queue.empty()) return;
    // What is queued goes as one batch: every copy is written and started for the disk first,
    // so that the flushes that follow find most of the work done.
    std::vector<Copy> batch;
    while (!m_queue.empty() && batch.size() < kMostPerBatch) {
      batch.push_back(std::move(m_queue.front()));
      m_queue.pop_front();
    }
    lock.unlock();
    std::vector<std::unique_ptr<PlatformCopyStore>> stores;
    for (const Copy& copy : batch)
      stores.push_back(std::make_unique<PlatformCopyStore>(
          copy.folder, copy.name, copy.size ? copy.data.get() : "", copy.size));
    for (size_t i = 0; i < batch.size(); ++i) {
      const PlatformStoreOutcome outcome = stores[i]->Complete();
      if (batch[i].done) batch[i].done(outcome);
      const std::string path = batch[i].Path();
      const size_t size = batch[i].size;
      batch[i] = Copy();  // the bytes go before the waiters learn of it
      lock.lock();
      m_queuedBytes -= size;
      m_pending.erase(m_pending.find(path));
      m_changed.notify_all();
      lock.unlock();
    }
    lock.lock();
  }
}

void RemoteCopyWriter::WaitFor(const std::string& path) {
  WaitUntil([&] { return m_pending.count(path) == 0; });
}

void RemoteCopyWriter::WaitForAll() {
  WaitUntil([&] { return m_pending.empty(); });
}

bool RemoteCopyWriter::HasPending() {
  std::lock_guard lock(m_mutex);
  return !m_pending.empty();
}

void RemoteCopyWriter::Finish() {
  ZorThread thread;
  {
    std::lock_guard lock(m_mutex);
    m_finished = true;
    thread.Swap(m_thread);
    m_changed.notify_all();
  }
  if (!thread.HasThread()) return;
  // The thread empties the queue before it ends.
  if (thread.Id() == ZorGetCurrentThreadId())
    thread.Detach();
  else
    thread.Wait();
}

RemoteCopyWriter& VellRemoteCopyWriter() {
  static RemoteCopyWriter* const s_writer = new RemoteCopyWriter;
  return *s_writer;
}

void VellFinishStoringCopies() {
  VellRemoteCopyWriter().Finish();
}
