// Background calls: the work runs on queue 1 while the calling tasklet waits on a channel;
// the worker queues the completion on queue 0, which the resource manager drains on the main
// thread, and the completion wakes the tasklet. Workers never touch Python: they run the work
// and queue the completion, nothing else.
#include <Python.h>

#include <atomic>
#include <new>

#include "IVellOS.h"
#include "IVellPyOS.h"
#include "IVellResMan.h"
#include "PyStacklessHost.h"
#include "ZORMemory.h"
#include "ZorLog.h"
#include "diagnostics/TaskletZones.h"
#include "python/VellPyErrors.h"

namespace {

ZorLogChannel_t s_resManChannel("vell", "ResMan");

// One per call; freed by the waiting tasklet once neither callback can touch it any more.
struct BackgroundCallRecord {
  int32_t backgroundCallId = 0;  // written by queue 1's Add, read across threads: atomic_ref
  int32_t doneCallId = 0;        // written by queue 0's Add on the worker
  int32_t flags;
  int32_t cancelled = 0;  // 1 once the tasklet gave up
  PyObject* channel;
  IVellResManBackgroundCall* call;
};

int32_t Load(int32_t& word) {
  return std::atomic_ref<int32_t>(word).load();
}

bool CanBlock() {
  return PyOS && PyOS->CanBlock();
}

void Execute(IVellResManBackgroundCall* call) {
  if (call) call->Execute();
}

// Main thread, from the resource manager's update. Never blocks or switches: the channel
// prefers neither side and only a waiting receiver is sent to.
void MarkAsDone(void* context) {
  tmTaskletZone zone(2, "VellResManBackgroundCall::MarkAsDone");
  auto* record = static_cast<BackgroundCallRecord*>(context);
  if (VeOS) VeOS->ScheduleWakeup(0);
  if (Load(record->cancelled) || PyChannel_GetBalance(record->channel) >= 0) return;
  if (PyChannel_Send(record->channel, Py_None) != 0) PyErr_Clear();
}

// Worker thread.
void DoTheCall(void* context) {
  tmTaskletZone zone(2, "VellResManBackgroundCall::DoTheCall");
  auto* record = static_cast<BackgroundCallRecord*>(context);
  Execute(record->call);
  if (Load(record->cancelled) == 0)
    VeResMan->AddToQueue(VELL_QUEUE_MAIN_THREAD, &MarkAsDone, record, record->flags,
                         &record->doneCallId);
}

// Neither step runs after this: a queued one is removed, a running one waited out.
void CancelBoth(BackgroundCallRecord& record) {
  std::atomic_ref<int32_t>(record.cancelled).store(1);
  VeResMan->CancelFromQueue(VELL_QUEUE_BACKGROUND, Load(record.backgroundCallId));
  // Final now: the worker's step has returned or never ran.
  if (const int32_t done = Load(record.doneCallId))
    VeResMan->CancelFromQueue(VELL_QUEUE_MAIN_THREAD, done);
}

bool Wait(BackgroundCallRecord& record) {
  tmTaskletZone zone(2, "VellResManBackgroundCall::Wait");
  if (!CanBlock()) {
    ZOR::LogFuncChannel(s_resManChannel, ZOR::LOGTYPE_ERR, 0, "Tasklet can't yield!");
    CancelBoth(record);
    PyErr_SetString(PyExc_RuntimeError, "Tasklet can't yield!");
    return false;
  }
  if (VeOS) VeOS->ScheduleWakeup(0);
  PyObject* received = PyChannel_Receive(record.channel);
  Py_XDECREF(received);
  // One more frame whatever the outcome; an interruption's exception survives it.
  auto oneMoreFrame = [] {
    if (VeOS) VeOS->ScheduleWakeup(0);  // that frame comes at once, not after the pump's sleep
    if (PyOS) PyOS->Yield();
  };
  if (!received && PyErr_Occurred()) {
    const VellPyErrorKeeper interruption;
    oneMoreFrame();
  } else {
    oneMoreFrame();
    // Interrupted during the extra frame: the work is done, the kill stays.
    if (received && PyErr_Occurred()) received = nullptr;
  }
  if (received) return true;
  CancelBoth(record);
  return false;
}

}  // namespace

bool VellResManBackgroundCall(IVellResManBackgroundCall* call, int32_t flags) {
  if (!VeResMan || !CanBlock()) {
    Execute(call);
    return true;
  }
  PyObject* channel = PyChannel_New(nullptr);
  if (!channel) return false;
  PyChannel_SetPreference(channel, 0);
  void* memory = ZORMallocWithTracking(sizeof(BackgroundCallRecord), "GetFileContents/cbArgs",
                                       __FILE__, __LINE__);
  if (!memory) {
    Py_DECREF(channel);
    PyErr_NoMemory();
    return false;
  }
  auto* record = new (memory) BackgroundCallRecord{0, 0, flags, 0, channel, call};
  bool result;
  if (VeResMan->AddToQueue(VELL_QUEUE_BACKGROUND, &DoTheCall, record, flags,
                           &record->backgroundCallId)) {
    result = Wait(*record);
  } else {
    Execute(call);  // no background queue (before start-up or after shutdown)
    result = true;
  }
  Py_DECREF(channel);
  record->~BackgroundCallRecord();
  ZORFreeWithTracking(record);
  return result;
}
