// The callback manager: calls queued from any thread, run in order (urgent ones first) by a
// set of worker threads, or one at a time on the caller's thread by RunOne.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "IVellResMan.h"
#include "VellClass.h"
#include "ZorThread.h"

class VellCallbackMan : public IVellCallbackMan {
  VELL_CLASS(VellCallbackMan, IVellCallbackMan)

 public:
  static constexpr uint32_t kMaxThreadCount = 32;

  virtual ~VellCallbackMan();

  bool Add(VellCallbackFunction callback, void* context, uint8_t flags, int32_t* id) override;
  void Cancel(int32_t id) override;
  void Start() override;
  void Stop() override;
  bool RunOne() override;
  int32_t GetPendingCount() override;
  uint32_t SetThreadCount(uint32_t count) override;

  // Names the manager; its workers carry the name too.
  void SetName(const char* name);

 private:
  struct Call {
    int32_t id;
    VellCallbackFunction callback;
    void* context;
  };
  struct Running {
    int32_t id;
    uint32_t thread;
  };

  // Takes the next call (urgent first) and marks it running; the lock is held.
  bool TakeNext(Call& call);
  void RunTaken(const Call& call, std::unique_lock<std::mutex>& lock);
  void WorkerLoop();

  std::mutex m_mutex;
  std::condition_variable m_queued;    // a call was added, or the workers must stop
  std::condition_variable m_finished;  // a running call returned
  std::deque<Call> m_urgent;
  std::deque<Call> m_normal;
  std::vector<Running> m_running;
  std::vector<ZorThread> m_workers;
  bool m_stopping = false;
  int32_t m_nextId = 1;
  uint32_t m_threadCount = 1;
  std::string m_name = "VellCallbackMan";
};
