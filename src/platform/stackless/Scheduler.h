// The scheduler's state and the objects it moves: tasklets, channels and the intrusive
// queues that hold them. Internal to the stackless library; how a switch goes is told at the
// top of Scheduler.cpp.
//
// Nothing the scheduler needs after a switch lives on a greenlet's stack (greenlet copies
// stacks away): transfer values, pending exceptions and queue links live in the objects.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace stackless {

struct TaskletObject;
struct ChannelObject;

// A FIFO of tasklets linked through their own fields; the queue owns one reference to each
// member. A tasklet is a member of at most one queue (the run queue or one channel's).
struct TaskletQueue {
  TaskletObject* head = nullptr;
  TaskletObject* tail = nullptr;
  int32_t count = 0;

  void PushBack(TaskletObject* tasklet);   // takes a new reference
  void PushFront(TaskletObject* tasklet);  // takes a new reference
  TaskletObject* PopFront();               // hands over the queue's reference
  void Unlink(TaskletObject* tasklet);     // hands over the queue's reference
};

enum class TaskletState : uint8_t { New, Started, Dead };

struct TaskletObject {
  PyObject_HEAD PyObject* dict;
  PyObject* weakrefs;
  PyObject* func;  // the bound callable; dropped when the tasklet starts
  PyObject* args;  // set by setup; a tasklet with args is alive
  PyObject* kwargs;
  PyObject* greenlet;  // made when the tasklet first runs, dropped when it has ended
  TaskletObject* queuePrev;
  TaskletObject* queueNext;
  TaskletQueue* queue;       // the queue holding the tasklet, or null
  ChannelObject* blockedOn;  // set while the tasklet waits in a channel's queue
  // The value a waiting sender offers or a woken receiver gets; with transferType set the
  // pair is an exception (type, value) to raise instead.
  PyObject* transferValue;
  PyObject* transferType;
  // An exception to raise when the tasklet next runs (kill, raise_exception, deadlock).
  PyObject* armedType;
  PyObject* armedValue;
  int64_t id;
  int32_t blockTrap;
  bool isMain;
  TaskletState state;
};

struct ChannelObject {
  PyObject_HEAD PyObject* weakrefs;
  TaskletQueue waiters;
  int32_t balance;     // > 0: senders wait; < 0: receivers wait
  int32_t preference;  // -1 receiver, 0 neither, 1 sender
};

struct Scheduler {
  unsigned long threadId = 0;
  // threadId once the runtime is set up: the one field other threads read (to learn that they
  // have no tasklets), so it is published atomically.
  std::atomic<unsigned long> readyThreadId{0};
  PyObject* mainGreenlet = nullptr;  // the main tasklet's greenlet, parent of every other
  PyObject* bootstrap = nullptr;     // the run callable of every tasklet greenlet
  TaskletObject* main = nullptr;
  TaskletObject* current = nullptr;  // owned reference
  TaskletQueue runQueue;
  // True while a switch is being prepared (picking the next tasklet, inside the callback, in
  // finalisers triggered there): nothing may switch then.
  bool inScheduler = false;
  bool mainInRun = false;
  // The main tasklet's run(): its start tick and budget (0 or less: none).
  int64_t runStart = 0;
  int64_t runBudget = 0;
  // The greenlet of the tasklet that ended last, kept until it has returned from its run.
  PyObject* endedGreenlet = nullptr;
  int64_t nextId = 1;
  // An exception a tasklet let escape, waiting for the main tasklet to take it.
  PyObject* escapedType = nullptr;
  PyObject* escapedValue = nullptr;
  PyObject* escapedTraceback = nullptr;
  int (*callback)(PyObject*, PyObject*) = nullptr;
};

extern Scheduler g_scheduler;

// The runtime is set up (types ready, main tasklet made).
bool SchedulerReady();
int SchedulerInitialize();
// Raises unless called on the scheduler's thread of a set-up runtime.
bool CheckSchedulerThread();

// The running tasklet gives up control until it is picked from the run queue again (the
// caller queued it somewhere first). -1 with an exception when it was resumed with one
// (armed exception, escaped error for the main tasklet, greenlet's exit).
int SuspendCurrent();
// Raises unless the running tasklet may switch away now.
bool CheckMaySwitch();
// Raises unless the running tasklet may block (block trap, deadlock).
bool CheckMayBlock();
// Runs `target` at once; the running tasklet is next in line.
int SwitchToNow(TaskletObject* target);
// Moves a pending exception of the tasklet into the interpreter; true when there was one.
bool RaiseArmed(TaskletObject* tasklet);
// Stores an exception to raise when the tasklet runs next (steals both references).
void Arm(TaskletObject* tasklet, PyObject* type, PyObject* value);
// Removes the tasklet from the queue holding it (channel balance included).
void UnlinkTasklet(TaskletObject* tasklet);
PyObject* RunScheduler(int64_t budget);

// Splits `klass(*args)` or an exception instance into (type, value) new references.
bool MakeException(PyObject* klass, PyObject* args, PyObject** type, PyObject** value);
// The same for a method's own arguments `(klass, *args)`; `method` names it in the error.
bool MakeExceptionFromArguments(PyObject* arguments, const char* method, PyObject** type,
                                PyObject** value);

extern PyTypeObject TaskletType;
extern PyTypeObject ChannelType;
extern PyObject* TaskletExitType;

inline bool IsTasklet(PyObject* object) {
  return PyObject_TypeCheck(object, &TaskletType);
}
inline bool IsChannel(PyObject* object) {
  return PyObject_TypeCheck(object, &ChannelType);
}

TaskletObject* NewMainTasklet();
// Binds the call and appends to the run queue; the shared core of setup and __call__.
int TaskletSetup(TaskletObject* tasklet, PyObject* args, PyObject* kwargs);
int TaskletInsert(TaskletObject* tasklet);
int TaskletRaise(TaskletObject* tasklet, PyObject* type, PyObject* value, bool isKill);
// Drops what a tasklet that ended (or never ran) still holds.
void TaskletReleaseCall(TaskletObject* tasklet);

// Hands the value to the first waiting receiver without switching: the receiver is appended
// to the run queue. The channel must have a waiting receiver.
void ChannelDeliverNoSwitch(ChannelObject* channel, PyObject* value);
PyObject* ChannelAction(ChannelObject* channel, int direction, PyObject* value,
                        PyObject* exceptionType);

// Python module pieces.
PyObject* StacklessCreateModule();

}  // namespace stackless
