// The cache folder's writer thread and its bounded queue.
#include "streams/RemoteCopyWriter.h"

namespace {

void StoreNow(const RemoteCopyWriter::Copy& copy) {
  const PlatformStoreOutcome outcome = PlatformStoreFileNoReplace(
      copy.folder, copy.name, copy.size ? copy.data.get() : "", copy.size);
  if (copy.done) copy.done(outcome);
}

}  // namespace

void RemoteCopyWriter::Store(Copy copy) {
  std::unique_lock lock(m_mutex);
  m_changed.wait(lock, [&] {
    return m_finished || m_queue.empty() ||
           (m_queuedBytes + copy.size <= kMostQueuedBytes && m_queue.size() < kMostQueuedCopies);
  });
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
    Copy copy = std::move(m_queue.front());
    m_queue.pop_front();
    lock.unlock();
    StoreNow(copy);
    const std::string path = copy.Path();
    const size_t size = copy.size;
    copy = Copy();  // the bytes go before the waiters learn of it
    lock.lock();
    m_queuedBytes -= size;
    m_pending.erase(m_pending.find(path));
    m_changed.notify_all();
  }
}

void RemoteCopyWriter::WaitFor(const std::string& path) {
  std::unique_lock lock(m_mutex);
  m_changed.wait(lock, [&] { return m_pending.count(path) == 0; });
}

void RemoteCopyWriter::WaitForAll() {
  std::unique_lock lock(m_mutex);
  m_changed.wait(lock, [&] { return m_pending.empty(); });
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
