// The callback manager and its workers.
#include "resources/VellCallbackMan.h"

#include <algorithm>

#include "python/VellModuleRegistry.h"

VELL_DEFINE_CLASS(VellCallbackMan, "vell", "VellCallbackMan", "") {}

namespace {
using VellCallbackManObject = RootRefLockWR<VellCallbackMan>;
VellRegisterClass s_registration(VELL_CLASS_REGISTRATION(VellCallbackManObject, 0));
}  // namespace

VellCallbackMan::~VellCallbackMan() {
  Stop();
}

bool VellCallbackMan::Add(VellCallbackFunction callback, void* context, uint8_t flags,
                          int32_t* id) {
  {
    std::lock_guard lock(m_mutex);
    // The id is stored before the lock is let go, so no worker runs a call whose caller has
    // not received its id yet.
    if (id) *id = m_nextId;
    const Call call{m_nextId++, callback, context};
    if (flags & VELL_CALLBACK_URGENT) {
      m_urgent.push_back(call);
    } else {
      m_normal.push_back(call);
    }
  }
  m_queued.notify_one();
  return true;
}

void VellCallbackMan::Cancel(int32_t id) {
  std::unique_lock lock(m_mutex);
  for (std::deque<Call>* queue : {&m_urgent, &m_normal}) {
    const auto queued =
        std::find_if(queue->begin(), queue->end(), [id](const Call& c) { return c.id == id; });
    if (queued != queue->end()) {
      queue->erase(queued);
      return;
    }
  }
  const uint32_t self = ZorGetCurrentThreadId();
  m_finished.wait(lock, [&] {
    // A call cancelling itself from inside its callback is not waited for.
    return std::none_of(m_running.begin(), m_running.end(),
                        [&](const Running& r) { return r.id == id && r.thread != self; });
  });
}

void VellCallbackMan::Start() {
  std::lock_guard lock(m_mutex);
  if (!m_workers.empty()) return;
  m_stopping = false;
  const uint32_t count = std::max<uint32_t>(m_threadCount, 1);
  for (uint32_t i = 0; i < count; ++i) {
    ZorThread worker([this] { WorkerLoop(); });
    ZorSetThreadName(worker.Handle(), m_name.c_str());
    m_workers.push_back(std::move(worker));
  }
}

void VellCallbackMan::Stop() {
  std::vector<ZorThread> workers;
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    workers.swap(m_workers);
  }
  m_queued.notify_all();
  for (ZorThread& worker : workers) worker.Wait();
}

bool VellCallbackMan::RunOne() {
  std::unique_lock lock(m_mutex);
  Call call;
  if (!TakeNext(call)) return false;
  RunTaken(call, lock);
  return true;
}

int32_t VellCallbackMan::GetPendingCount() {
  std::lock_guard lock(m_mutex);
  return static_cast<int32_t>(m_urgent.size() + m_normal.size());
}

uint32_t VellCallbackMan::SetThreadCount(uint32_t count) {
  std::lock_guard lock(m_mutex);
  m_threadCount = std::min(count, kMaxThreadCount);
  return m_threadCount;
}

void VellCallbackMan::SetName(const char* name) {
  std::lock_guard lock(m_mutex);
  m_name = name ? name : "";
}

bool VellCallbackMan::TakeNext(Call& call) {
  std::deque<Call>& queue = m_urgent.empty() ? m_normal : m_urgent;
  if (queue.empty()) return false;
  call = queue.front();
  queue.pop_front();
  m_running.push_back({call.id, ZorGetCurrentThreadId()});
  return true;
}

void VellCallbackMan::RunTaken(const Call& call, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  if (call.callback) call.callback(call.context);
  lock.lock();
  const auto entry = std::find_if(m_running.begin(), m_running.end(),
                                  [&](const Running& r) { return r.id == call.id; });
  if (entry != m_running.end()) m_running.erase(entry);
  m_finished.notify_all();
}

void VellCallbackMan::WorkerLoop() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_queued.wait(lock, [&] { return m_stopping || !m_urgent.empty() || !m_normal.empty(); });
    if (m_stopping) return;
    Call call;
    if (TakeNext(call)) RunTaken(call, lock);
  }
}
