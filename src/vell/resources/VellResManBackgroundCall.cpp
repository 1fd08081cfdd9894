// The background-call runner: a tasklet that may block hands its call to a worker and waits on
// a channel; the worker's completion wakes it through the tasklet layer's I/O completion queue.
// Workers never touch Python: they run the call and post the completion, nothing else.
#include <Python.h>

#include <mutex>
#include <new>

#include "IVellResMan.h"
#include "PyStacklessHost.h"
#include "ZORMemory.h"

namespace {

// Shared by the waiting tasklet and the worker. The tasklet frees it, and only after the
// callback manager has confirmed that the worker's step is gone or has returned.
struct BackgroundWait {
  BackgroundWait(IVellResManBackgroundCall* c, PyStacklessIoRequest* r) : call(c), request(r) {}
  IVellResManBackgroundCall* call;
  PyStacklessIoRequest* request;
  std::mutex mutex;
  bool cancelled = false;  // the tasklet stopped waiting
  bool posted = false;     // the completion went to the queue (it owns the request then)
};

void RunOnWorker(void* context) {
  auto* wait = static_cast<BackgroundWait*>(context);
  ThreadStatusScope working(VELL_THREAD_WORKING);
  bool cancelled;
  {
    std::lock_guard lock(wait->mutex);
    cancelled = wait->cancelled;
  }
  if (!cancelled && wait->call) wait->call->Execute();
  std::lock_guard lock(wait->mutex);
  if (!wait->cancelled) {
    wait->posted = true;
    PyStacklessIoRequestPost(wait->request, 1);
  }
}

// The main tasklet, a tasklet under a block trap and any thread without tasklets run the
// call themselves.
bool CurrentTaskletCanBlock() {
  if (!Py_IsInitialized() || !PyGILState_Check()) return false;
  PyObject* current = PyStackless_GetCurrent();
  if (!current) return false;
  const bool canBlock = !PyTasklet_IsMain(current) && !PyTasklet_GetBlockTrap(current);
  Py_DECREF(current);
  return canBlock;
}

}  // namespace

bool VellResManBackgroundCall::Run(IVellResManBackgroundCall* call, uint8_t flags) {
  if (!VeCallbackMan || !CurrentTaskletCanBlock()) {
    if (call) call->Execute();
    return true;
  }
  PyObject* channel = PyChannel_New(nullptr);
  PyStacklessIoRequest* request = channel ? PyStacklessIoRequestNew(channel) : nullptr;
  void* memory = request ? ZORMallocWithTracking(sizeof(BackgroundWait), "GetFileContents/cbArgs",
                                                 "VellResManBackgroundCall", __LINE__)
                         : nullptr;
  if (!memory) {
    // Without a channel to wait on, the call still runs, here.
    PyStacklessIoRequestDiscard(request);
    Py_XDECREF(channel);
    PyErr_Clear();
    if (call) call->Execute();
    return true;
  }
  auto* wait = new (memory) BackgroundWait(call, request);
  int32_t id = 0;
  VeCallbackMan->Add(&RunOnWorker, wait, flags, &id);

  PyObject* received = PyChannel_Receive(channel);
  const bool completed = received != nullptr;
  Py_XDECREF(received);
  if (!completed) {
    PyErr_Clear();  // the kill is reported by the result
    std::lock_guard lock(wait->mutex);
    wait->cancelled = true;
  }
  // Removes the step while queued, waits for it while a worker runs it; after a completion it
  // waits for the worker to have left the record.
  VeCallbackMan->Cancel(id);
  if (!wait->posted) PyStacklessIoRequestDiscard(request);
  wait->~BackgroundWait();
  ZORFreeWithTracking(wait);
  Py_DECREF(channel);
  return completed;
}
