// The channel type: rendezvous between a sender and a receiver, and its C functions.
#include <cstddef>

#include "PyStacklessHost.h"
#include "Scheduler.h"

namespace stackless {

namespace {

// The signs are used in arithmetic: adding the direction to a channel's balance records one more
// waiter of that side, or one fewer of the other.
enum Direction { kReceive = -1, kSend = 1 };

// Gives back the same object without a new reference, or null with TypeError set, so callers only
// have to pass the failure on.
ChannelObject* AsChannel(PyObject* object) {
  if (object == nullptr || !IsChannel(object)) {
    PyErr_SetString(PyExc_TypeError, "expected a stackless.channel");
    return nullptr;
  }
  return reinterpret_cast<ChannelObject*>(object);
}

// Whether the waiting partner runs before the tasklet that completes the rendezvous.
bool PartnerRunsFirst(const ChannelObject* channel, int direction) {
  // With preference -1 a send lets the waiting receiver go first, while a receive does not yield
  // to the waiting sender. With 1 it is the other way round, and with 0 neither case holds.
  return (channel->preference < 0 && direction == kSend) ||
         (channel->preference > 0 && direction == kReceive);
}

// The result of a completed operation: the received value, or the received exception raised.
PyObject* TakeTransfer(PyObject* value, PyObject* exceptionType) {
  // Consumes both references: PyErr_Restore takes them over for an exception, and a plain value
  // passes to the caller.
  if (exceptionType != nullptr) {
    PyErr_Restore(exceptionType, value, nullptr);
    return nullptr;
  }
  return value != nullptr ? value : Py_NewRef(Py_None);
}

// Arguments are taken by __init__, so subclasses may define their own signature.
PyObject* ChannelNew(PyTypeObject* type, PyObject*, PyObject*) {
  // tp_alloc returns zeroed memory, so the balance, the waiter queue and the weak reference list
  // start empty and only the preference needs setting.
  auto* self = reinterpret_cast<ChannelObject*>(type->tp_alloc(type, 0));
  if (self != nullptr) {
    self->preference = -1;
  }
  return reinterpret_cast<PyObject*>(self);
}

// Construction ignores its arguments as a whole, as the tasklet runtime scripts expect.
int ChannelInit(PyObject*, PyObject*, PyObject*) {
  return 0;
}

void ChannelDealloc(PyObject* object) {
  auto* self = reinterpret_cast<ChannelObject*>(object);
  // Weak references must be cleared while the object is still intact, because their callbacks can
  // run here.
  if (self->weakrefs != nullptr) {
    PyObject_ClearWeakRefs(object);
  }
  // No tasklet waits here: a waiter holds a reference to its channel.
  // Python subclasses are released by their own dealloc, which calls this one.
  Py_TYPE(object)->tp_free(object);
}

PyObject* ChannelRepr(PyObject* object) {
  auto* self = reinterpret_cast<ChannelObject*>(object);
  return PyUnicode_FromFormat("<%s balance=%d preference=%d>", Py_TYPE(object)->tp_name,
                              self->balance, self->preference);
}

PyObject* ChannelSendMethod(PyObject* object, PyObject* value) {
  return ChannelAction(reinterpret_cast<ChannelObject*>(object), kSend, value, nullptr);
}

PyObject* ChannelReceiveMethod(PyObject* object, PyObject*) {
  return ChannelAction(reinterpret_cast<ChannelObject*>(object), kReceive, nullptr, nullptr);
}

PyObject* ChannelSendExceptionMethod(PyObject* object, PyObject* args) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  if (!MakeExceptionFromArguments(args, "send_exception", &type, &value)) {
    return nullptr;
  }
  // ChannelAction takes its own references to the pair, so the two made here are released whether
  // it succeeds or fails.
  PyObject* result = ChannelAction(reinterpret_cast<ChannelObject*>(object), kSend, value, type);
  Py_XDECREF(type);
  Py_XDECREF(value);
  return result;
}

PyObject* GetBalance(PyObject* object, void*) {
  return PyLong_FromLong(reinterpret_cast<ChannelObject*>(object)->balance);
}

PyObject* GetQueue(PyObject* object, void*) {
  auto* head = reinterpret_cast<PyObject*>(reinterpret_cast<ChannelObject*>(object)->waiters.head);
  return Py_NewRef(head != nullptr ? head : Py_None);
}

PyObject* GetPreference(PyObject* object, void*) {
  return PyLong_FromLong(reinterpret_cast<ChannelObject*>(object)->preference);
}

// Python reports deletion of the attribute as a null value.
int SetPreference(PyObject* object, PyObject* value, void*) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "preference cannot be deleted");
    return -1;
  }
  long preference = PyLong_AsLong(value);
  // -1 is also a valid preference, so only a pending exception tells a failed conversion apart.
  if (preference == -1 && PyErr_Occurred()) {
    return -1;
  }
  // Reduced to its sign while still a long; narrowing a large value to int first could change its
  // sign or make it 0.
  return PyChannel_SetPreference(object, preference < 0 ? -1 : preference > 0 ? 1 : 0);
}

PyMethodDef g_channelMethods[] = {
    {"send", ChannelSendMethod, METH_O,
     "send(value)\n\nHands the value to a receiver, waiting for one if needed."},
    {"receive", ChannelReceiveMethod, METH_NOARGS,
     "receive() -> value\n\nTakes a value from a sender, waiting for "
     "one if needed."},
    {"send_exception", ChannelSendExceptionMethod, METH_VARARGS,
     "send_exception(klass, *args)\n\nMakes the receiver raise klass(*args)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_channelGetSet[] = {
    {"balance", GetBalance, nullptr, "Waiting senders (positive) or receivers (negative).",
     nullptr},
    {"queue", GetQueue, nullptr, "The first waiting tasklet, or None.", nullptr},
    {"preference", GetPreference, SetPreference,
     "-1: the receiver runs first, 1: the sender, 0: neither switches on a rendezvous.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject ChannelType = [] {
  PyTypeObject type{};
  // The type pointer stays null here; PyType_Ready fills it in, and must run before the first
  // channel is created.
  type.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};
  type.tp_name = "stackless.channel";
  type.tp_basicsize = sizeof(ChannelObject);
  type.tp_dealloc = ChannelDealloc;
  type.tp_repr = ChannelRepr;
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  type.tp_doc = "channel()\n\nA rendezvous point where tasklets send and receive values.";
  type.tp_weaklistoffset = offsetof(ChannelObject, weakrefs);
  type.tp_methods = g_channelMethods;
  type.tp_getset = g_channelGetSet;
  type.tp_init = ChannelInit;
  type.tp_new = ChannelNew;
  return type;
}();

// The one path behind send, receive and send_exception. If a partner of the other side waits, the
// transfer is completed at once; otherwise the current tasklet queues itself and suspends until a
// partner has done that half for it. The value and exception type are borrowed from the caller.
// The result is a new reference, None for a send, or null with an exception set.
PyObject* ChannelAction(ChannelObject* channel, int direction, PyObject* value,
                        PyObject* exceptionType) {
  Scheduler& s = g_scheduler;
  if (!CheckSchedulerThread()) {
    return nullptr;
  }
  TaskletObject* self = s.current;
  // The balance is positive for waiting senders and negative for waiting receivers, so a negative
  // product means the other side waits. With two receivers the balance is -2: a send gives -2 * 1
  // < 0, takes the first one and leaves -1.
  if (channel->balance * direction < 0) {
    // A partner waits: complete the rendezvous.
    TaskletObject* partner = channel->waiters.PopFront();
    channel->balance += direction;
    // Cleared before the partner can run, so that on waking it sees that its wait was completed
    // and does not unlink itself.
    partner->blockedOn = nullptr;
    PyObject* resultValue;
    PyObject* resultType = nullptr;
    if (direction == kSend) {
      partner->transferValue = Py_XNewRef(value);
      partner->transferType = Py_XNewRef(exceptionType);
      resultValue = Py_NewRef(Py_None);
    } else {
      // The references move from the sender to this tasklet. The fields are nulled so that the
      // sender finds nothing left to release when it wakes.
      resultValue = partner->transferValue;
      resultType = partner->transferType;
      partner->transferValue = nullptr;
      partner->transferType = nullptr;
    }
    // The scheduler's own context cannot switch, so there the rendezvous never does.
    if (PartnerRunsFirst(channel, direction) && !s.inScheduler) {
      // Pushed in reverse order of running: the partner ends up at the front with this tasklet
      // right behind it, ahead of all others in the queue.
      s.runQueue.PushFront(self);
      s.runQueue.PushFront(partner);
      // Drops the reference that came with PopFront; the run queue holds its own by now, so this
      // must follow the push.
      Py_DECREF(partner);
      if (SuspendCurrent() < 0) {
        // The transfer itself is already done and the partner keeps what it got; only this side's
        // result is dropped.
        Py_XDECREF(resultValue);
        Py_XDECREF(resultType);
        return nullptr;
      }
    } else {
      // No switch: the partner waits its turn at the back and this tasklet carries on with its
      // result.
      s.runQueue.PushBack(partner);
      Py_DECREF(partner);
    }
    return TakeTransfer(resultValue, resultType);
  }

  // Checked before anything is changed, so a refusal leaves the channel and its queue as they
  // were.
  if (!CheckMayBlock()) {
    return nullptr;
  }
  // A sender parks its value on itself, where the receiver that completes the rendezvous picks it
  // up. A receiver's fields are filled in by the sender.
  if (direction == kSend) {
    self->transferValue = Py_XNewRef(value);
    self->transferType = Py_XNewRef(exceptionType);
  }
  // Queue and balance change together: a receive on an idle channel takes the balance from 0 to
  // -1.
  channel->waiters.PushBack(self);
  channel->balance += direction;
  self->blockedOn = channel;
  // The channel must outlive the wait even if the caller only borrowed it, and so must this
  // tasklet: unlinking it below can drop the queue's reference, the last one left.
  Py_INCREF(channel);
  Py_INCREF(self);
  int suspended = SuspendCurrent();
  // Still being queued on this channel means that no partner completed the wait and something else
  // woke the tasklet. It must leave the queue, or a later partner would hand its value to a
  // tasklet that no longer waits.
  if (self->queue != nullptr && self->blockedOn == channel) {
    UnlinkTasklet(self);
  }
  Py_DECREF(channel);
  // The results are taken out before the reference to self is dropped, since that may free the
  // tasklet.
  PyObject* resultValue = self->transferValue;
  PyObject* resultType = self->transferType;
  self->transferValue = nullptr;
  self->transferType = nullptr;
  Py_DECREF(self);
  if (suspended < 0) {
    Py_XDECREF(resultValue);
    Py_XDECREF(resultType);
    return nullptr;
  }
  if (direction == kSend) {
    // Both are null if a receiver took the value; anything still parked here is released.
    Py_XDECREF(resultValue);
    Py_XDECREF(resultType);
    Py_RETURN_NONE;
  }
  return TakeTransfer(resultValue, resultType);
}

// Completes a send from outside the usual path, without suspending the caller. A receiver must be
// waiting (balance below 0), as the popped tasklet is used unchecked. It is queued at the back
// whatever the channel's preference.
void ChannelDeliverNoSwitch(ChannelObject* channel, PyObject* value) {
  TaskletObject* receiver = channel->waiters.PopFront();
  channel->balance += kSend;
  receiver->blockedOn = nullptr;
  receiver->transferValue = Py_NewRef(value);
  g_scheduler.runQueue.PushBack(receiver);
  Py_DECREF(receiver);
}

}  // namespace stackless

using namespace stackless;

extern "C" {

PyTypeObject* PyChannel_TypePtr = nullptr;

int PyChannel_Check(PyObject* object) {
  // Readiness is tested first, so before the scheduler is set up the answer is 0 and no exception
  // is set.
  return SchedulerReady() && object != nullptr && IsChannel(object);
}

PyObject* PyChannel_New(PyTypeObject* type) {
  // Sets up the scheduler on demand, so this may be the first call made into the runtime.
  if (!SchedulerReady() && SchedulerInitialize() != 0) {
    return nullptr;
  }
  if (type == nullptr) {
    type = &ChannelType;
  }
  if (!PyType_IsSubtype(type, &ChannelType)) {
    PyErr_SetString(PyExc_TypeError, "PyChannel_New needs a channel type");
    return nullptr;
  }
  // Calling the type runs a subclass's own __new__ and __init__, so one whose __init__ requires
  // arguments fails here.
  return PyObject_CallNoArgs(reinterpret_cast<PyObject*>(type));
}

int PyChannel_Send(PyObject* object, PyObject* value) {
  ChannelObject* channel = AsChannel(object);
  if (channel == nullptr) {
    return -1;
  }
  // A null value is sent as None. The result object only signals success and is released at once.
  PyObject* result = ChannelAction(channel, kSend, value != nullptr ? value : Py_None, nullptr);
  Py_XDECREF(result);
  return result != nullptr ? 0 : -1;
}

PyObject* PyChannel_Receive(PyObject* object) {
  ChannelObject* channel = AsChannel(object);
  return channel == nullptr ? nullptr : ChannelAction(channel, kReceive, nullptr, nullptr);
}

int PyChannel_SendException(PyObject* object, PyObject* klass, PyObject* value) {
  ChannelObject* channel = AsChannel(object);
  if (channel == nullptr) {
    return -1;
  }
  // The value becomes the single argument of klass, even when it is itself a tuple; null means no
  // arguments.
  PyObject* args = value == nullptr ? PyTuple_New(0) : PyTuple_Pack(1, value);
  if (args == nullptr) {
    return -1;
  }
  PyObject* type = nullptr;
  PyObject* exceptionValue = nullptr;
  // The exception is built before the channel is touched, so a failure here disturbs no waiting
  // receiver.
  bool made = MakeException(klass, args, &type, &exceptionValue);
  Py_DECREF(args);
  if (!made) {
    return -1;
  }
  PyObject* result = ChannelAction(channel, kSend, exceptionValue, type);
  Py_XDECREF(type);
  Py_XDECREF(exceptionValue);
  Py_XDECREF(result);
  return result != nullptr ? 0 : -1;
}

int PyChannel_GetBalance(PyObject* object) {
  ChannelObject* channel = AsChannel(object);
  // 0 is also the balance of an idle channel, so a caller that may pass another object has to
  // check for the TypeError.
  return channel == nullptr ? 0 : channel->balance;
}

PyObject* PyChannel_GetQueue(PyObject* object) {
  ChannelObject* channel = AsChannel(object);
  // Returns a new reference, to None when nobody waits; null is kept for the wrong type.
  return channel == nullptr ? nullptr : GetQueue(object, nullptr);
}

int PyChannel_GetPreference(PyObject* object) {
  ChannelObject* channel = AsChannel(object);
  return channel == nullptr ? 0 : channel->preference;
}

int PyChannel_SetPreference(PyObject* object, int preference) {
  ChannelObject* channel = AsChannel(object);
  if (channel == nullptr) {
    return -1;
  }
  // Only the sign is stored, so 5 becomes 1. Tasklets already waiting stay queued, and the new
  // value applies from the next rendezvous.
  channel->preference = preference < 0 ? -1 : preference > 0 ? 1 : 0;
  return 0;
}

}  // extern "C"
