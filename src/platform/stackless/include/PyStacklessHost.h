/* The host's tasklet runtime: Stackless-style tasklets and channels over greenlet, the
   bounded scheduler run, the interpreter tick counter and the I/O completion queue.

   Everything here runs on the scheduler's thread (the thread that first set the runtime up,
   normally the main thread) with the interpreter lock held, unless a function says
   otherwise. Functions that fail return NULL or -1 with a Python exception set. */
#ifndef PY_STACKLESS_HOST_H
#define PY_STACKLESS_HOST_H

#include <Python.h>

#include <stdbool.h>
#include <stdint.h>

#define STACKLESS_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Stack bounds -------------------------------------------------------------------- */

/* The outermost frame of the running tasklet's slice of the stack, for stack walks that must
   not go past it (the rest belongs to other greenlets); NULL for the main tasklet and on
   other threads. Callable from any thread, without the interpreter lock. */
STACKLESS_API const void* PyStackless_GetStackTop(void);

/* ---- Types and exceptions ---------------------------------------------------------- */

/* The types `stackless.tasklet` and `stackless.channel`, and `stackless.TaskletExit`
   (a SystemExit subclass). NULL until the runtime is set up (import of `stackless`, or
   the first call of any function below). */
STACKLESS_API extern PyTypeObject* PyTasklet_TypePtr;
STACKLESS_API extern PyTypeObject* PyChannel_TypePtr;
STACKLESS_API extern PyObject* PyExc_TaskletExit;

/* The module `stackless`, for hosts that register it with PyImport_AppendInittab. */
PyMODINIT_FUNC PyInit_stackless(void);

/* Sets the runtime up if that has not happened yet: imports greenlet, makes the main
   tasklet of the calling thread. 0 on success. */
STACKLESS_API int PyStackless_Initialize(void);

STACKLESS_API int PyTasklet_Check(PyObject* object);
STACKLESS_API int PyChannel_Check(PyObject* object);

/* ---- The scheduler ----------------------------------------------------------------- */

/* New reference to the running tasklet; NULL with no exception set on a thread other than
   the scheduler's, where no tasklet runs. */
STACKLESS_API PyObject* PyStackless_GetCurrent(void);

/* Serial id of the running tasklet (the main tasklet is 0); -1 on a thread other than the
   scheduler's (no exception is set then). */
STACKLESS_API int64_t PyStackless_GetCurrentId(void);

/* What PyStackless_GetCurrentId answers, readable without a call into this library (profiling
   zones ask twice per zone): the scheduler's thread (its PyThread_get_thread_ident, 0 until
   the runtime is set up) and the id of the tasklet running there. Only the scheduler's thread
   writes; read it through PyStackless_CurrentIdOn. */
typedef struct {
  unsigned long threadId;
  int64_t currentId;
} PyStacklessRunning;
STACKLESS_API extern PyStacklessRunning PyStackless_Running;

/* PyStackless_GetCurrentId for a caller that knows its own thread's PyThread_get_thread_ident;
   callable from any thread. */
static inline int64_t PyStackless_CurrentIdOn(unsigned long threadIdent) {
  return __atomic_load_n(&PyStackless_Running.threadId, __ATOMIC_ACQUIRE) == threadIdent
             ? PyStackless_Running.currentId
             : -1;
}

/* Runnable tasklets, the running one included (so the main tasklet counts as one). */
STACKLESS_API int PyStackless_GetRunCount(void);

/* Watchdog flags of the bounded run. The run is always cooperative: it never interrupts a
   tasklet, and the budget always counts the whole run. */
#define PY_WATCHDOG_SOFT 2
#define PY_WATCHDOG_IGNORE_NESTING 4
#define PY_WATCHDOG_TOTALTIMEOUT 8

/* Runs the runnable tasklets from the main tasklet until only the main tasklet is left, or,
   with a positive budget, until the first switch after `budget` ticks (PySys_GetTickCount)
   have passed. Returns None, or NULL with the exception that a tasklet let escape (a
   TaskletExit that ends a tasklet never escapes). */
STACKLESS_API PyObject* PyStackless_RunWatchdogEx(int64_t budget, int flags);

/* Called for every logical switch between tasklets, on the scheduler's side of the switch:
   `previous` is the tasklet that gave up control (it may have just ended), `next` the one
   about to run; either may be NULL. It must not block or switch; a non-zero result with an
   exception set is reported as unraisable. NULL uninstalls it. */
typedef int (*PyStackless_ScheduleFastcallback)(PyObject* previous, PyObject* next);
STACKLESS_API void PyStackless_SetScheduleFastcallback(PyStackless_ScheduleFastcallback callback);

/* Calls `object.name(*Py_BuildValue(format, ...))` on the main tasklet; `format` may be
   NULL for no arguments. Fails unless the main tasklet is running. */
STACKLESS_API PyObject* PyStackless_CallMethod_Main(PyObject* object, const char* name,
                                                    const char* format, ...);

/* ---- Tasklets ---------------------------------------------------------------------- */

STACKLESS_API int PyTasklet_IsMain(PyObject* tasklet);
/* Serial id of the tasklet (the main tasklet is 0); -1 with an exception for a non-tasklet. */
STACKLESS_API int64_t PyTasklet_GetId(PyObject* tasklet);
STACKLESS_API int PyTasklet_GetBlockTrap(PyObject* tasklet);
STACKLESS_API int PyTasklet_SetBlockTrap(PyObject* tasklet, int value);
/* Binds the arguments (kwargs may be NULL) to a tasklet bound to a callable and appends it
   to the run queue. */
STACKLESS_API int PyTasklet_Setup(PyObject* tasklet, PyObject* args, PyObject* kwargs);
/* Appends a bound tasklet to the run queue; nothing when it is already scheduled. */
STACKLESS_API int PyTasklet_Insert(PyObject* tasklet);
/* Raises TaskletExit in the tasklet (at once when it has started; a tasklet that never ran
   just ends). */
STACKLESS_API int PyTasklet_Kill(PyObject* tasklet);
STACKLESS_API int PyTasklet_Alive(PyObject* tasklet);

/* ---- Channels ---------------------------------------------------------------------- */

/* A new channel of the given type (NULL: `stackless.channel`). */
STACKLESS_API PyObject* PyChannel_New(PyTypeObject* type);
STACKLESS_API int PyChannel_Send(PyObject* channel, PyObject* value);
/* New reference to the received value. A receive in a tasklet that is killed while it waits
   fails with TaskletExit. */
STACKLESS_API PyObject* PyChannel_Receive(PyObject* channel);
/* The receiver raises `klass(value)` (value NULL: no arguments; klass may be an instance). */
STACKLESS_API int PyChannel_SendException(PyObject* channel, PyObject* klass, PyObject* value);
/* Waiting senders (positive) or receivers (negative). */
STACKLESS_API int PyChannel_GetBalance(PyObject* channel);
/* New reference to the first waiting tasklet, or None. */
STACKLESS_API PyObject* PyChannel_GetQueue(PyObject* channel);
/* -1 prefers the receiver, 1 the sender, 0 neither: on a rendezvous the running side goes
   on and the woken side is appended to the run queue. */
STACKLESS_API int PyChannel_GetPreference(PyObject* channel);
STACKLESS_API int PyChannel_SetPreference(PyObject* channel, int preference);

/* ---- Ticks ------------------------------------------------------------------------- */

/* Interpreter ticks: microseconds of CLOCK_MONOTONIC. Callable from any thread. */
STACKLESS_API int64_t PySys_GetTickCount(void);
/* Replaces the tick source (tests); NULL restores the clock. */
STACKLESS_API void PySys_SetTickCountSource(int64_t (*source)(void));

/* ---- The I/O completion queue ------------------------------------------------------ */

/* One pending completion for a channel waiter. Made on the scheduler's thread, posted
   once from any thread (no interpreter lock needed); the dispatch on the scheduler's
   thread sends the result as an int to the tasklet receiving on the channel. A completion
   whose receiver is not waiting yet is held for the next dispatch; one whose channel nobody
   else references any more is dropped. */
typedef struct PyStacklessIoRequest PyStacklessIoRequest;
STACKLESS_API PyStacklessIoRequest* PyStacklessIoRequestNew(PyObject* channel);
STACKLESS_API int PyStacklessIoRequestPost(PyStacklessIoRequest* request, int64_t result);
/* Frees a request that will never be posted (scheduler's thread). */
STACKLESS_API void PyStacklessIoRequestDiscard(PyStacklessIoRequest* request);

/* Delivers the posted completions; returns the number of tasklets woken. `caller` names
   the caller for diagnostics. */
STACKLESS_API int PyStacklessIoDispatchEvents(const char* caller);

typedef struct PyStacklessIoStatus {
  uint32_t size;   /* set by the caller: sizeof(PyStacklessIoStatus), 12 */
  uint32_t queued; /* completions posted and not yet dispatched */
  uint32_t held;   /* dispatched completions still waiting for their receiver */
} PyStacklessIoStatus;
/* Fills the counters and consumes the wake-up event. 0, or -1 when the size is too small. */
STACKLESS_API int PyStacklessIoGetStatus(PyStacklessIoStatus* status);

/* An eventfd that becomes readable when a completion is posted; any thread. */
STACKLESS_API int PyStacklessIoGetWakeupEventHandle(void);

/* Called on the posting thread after each post, with force false; NULL uninstalls it.
   Any thread. */
typedef void (*TioOnTaskletScheduledCallback)(bool force);
STACKLESS_API void TioSetOnTaskletScheduledCallback(TioOnTaskletScheduledCallback callback);

/* Wakes the tasklets whose completions are posted (a dispatch); the number woken. */
STACKLESS_API int TioWakeupTasklets(void);

#ifdef __cplusplus
}
#endif

#endif /* PY_STACKLESS_HOST_H */
