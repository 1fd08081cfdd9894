// The Python module `tio`: connections for scripts and tests.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cerrno>
#include <cmath>

#include "Tio.h"
#include "TioTransport.h"

namespace {

// Seconds to milliseconds, never negative, at most a day.
bool TimeoutMs(double seconds, int* ms) {
  // NaN fails every comparison, so the sign test alone would let it through to the int conversion
  // below. Fractions of a millisecond are cut: 0.0015 becomes 1, and 0.0005 becomes 0, a poll
  // without waiting.
  if (!std::isfinite(seconds) || seconds < 0) {
    PyErr_SetString(PyExc_ValueError, "timeout must be a finite number of seconds, 0 or more");
    return false;
  }
  *ms = static_cast<int>(std::min(seconds, 86400.0) * 1000.0);
  return true;
}

// Returns null so callers can return it directly; it must run before another call overwrites
// errno.
PyObject* RaiseFromErrno() {
  return PyErr_SetFromErrno(PyExc_OSError);
}

PyObject* Listen(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"port", "host", nullptr};
  int port = 0;
  const char* host = "127.0.0.1";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|is:Listen", const_cast<char**>(names), &port,
                                   &host))
    return nullptr;
  int bound = 0;
  int64_t listener;
  // Name lookup can block, so other Python threads run meanwhile. The macros open and close a
  // block, which is why listener is declared before them.
  Py_BEGIN_ALLOW_THREADS listener = TioListen(host, port, &bound);
  Py_END_ALLOW_THREADS if (listener < 0) return RaiseFromErrno();
  return Py_BuildValue("(Li)", static_cast<long long>(listener), bound);
}

PyObject* Accept(PyObject*, PyObject* args) {
  long long listener;
  double timeout;
  int ms;
  if (!PyArg_ParseTuple(args, "Ld:Accept", &listener, &timeout) || !TimeoutMs(timeout, &ms))
    return nullptr;
  int64_t d;
  Py_BEGIN_ALLOW_THREADS d = TioAccept(listener, ms);
  Py_END_ALLOW_THREADS if (d < 0) return RaiseFromErrno();
  // Handles start at 1, leaving 0 free to mean that no connection came in time, or that it was
  // gone before accept took it.
  if (d == 0) Py_RETURN_NONE;
  return PyLong_FromLongLong(d);
}

PyObject* Connect(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"host", "port", "timeout", nullptr};
  const char* host;
  int port;
  // Stays 5.0 when the argument is omitted. The limit applies to each address tried and not to
  // name lookup, so a host with two unresponsive addresses can take about ten seconds.
  double timeout = 5.0;
  int ms;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "si|d:Connect", const_cast<char**>(names), &host,
                                   &port, &timeout) ||
      !TimeoutMs(timeout, &ms))
    return nullptr;
  int64_t d;
  Py_BEGIN_ALLOW_THREADS d = TioConnect(host, port, ms);
  Py_END_ALLOW_THREADS if (d < 0) return RaiseFromErrno();
  return PyLong_FromLongLong(d);
}

PyObject* Send(PyObject*, PyObject* args) {
  long long d;
  Py_buffer header, payload;
  // y* pins both buffers, so their memory cannot be resized or freed while the interpreter lock is
  // released below.
  if (!PyArg_ParseTuple(args, "Ly*y*:Send", &d, &header, &payload)) return nullptr;
  bool sent = false;
  // Checked before the casts to int32_t, which would otherwise change the length. An oversized
  // buffer gives False, not an exception, like a closed connection or a full output queue.
  if (header.len <= INT32_MAX && payload.len <= INT32_MAX) {
    Py_BEGIN_ALLOW_THREADS sent = TioSendPacket(d, payload.buf, static_cast<int32_t>(payload.len),
                                                header.buf, static_cast<int32_t>(header.len));
    Py_END_ALLOW_THREADS
  }
  PyBuffer_Release(&header);
  PyBuffer_Release(&payload);
  return PyBool_FromLong(sent);
}

PyObject* Receive(PyObject*, PyObject* args) {
  long long d;
  double timeout;
  int ms;
  if (!PyArg_ParseTuple(args, "Ld:Receive", &d, &timeout) || !TimeoutMs(timeout, &ms))
    return nullptr;
  tio::ReceivedPacket packet;
  tio::ReceiveStatus status;
  Py_BEGIN_ALLOW_THREADS status = tio::Receive(d, ms, &packet);
  Py_END_ALLOW_THREADS switch (status) {
    case tio::ReceiveStatus::kPacket:
      // y# copies the bytes with explicit lengths, so embedded zeros survive; PY_SSIZE_T_CLEAN
      // makes it read the lengths as Py_ssize_t.
      return Py_BuildValue("(y#y#)", packet.header.data(),
                           static_cast<Py_ssize_t>(packet.header.size()), packet.payload.data(),
                           static_cast<Py_ssize_t>(packet.payload.size()));
    case tio::ReceiveStatus::kTimeout:
      Py_RETURN_NONE;
    case tio::ReceiveStatus::kClosed:
      break;
  }
  // When the peer has closed, packets already queued come out before this error. After Close the
  // descriptor is no longer registered and the error follows at once.
  return PyErr_Format(PyExc_ConnectionError, "connection %lld is closed", d);
}

PyObject* IsOpen(PyObject*, PyObject* arg) {
  const long long d = PyLong_AsLongLong(arg);
  // -1 is also a valid conversion result, so only a pending exception tells a failure apart.
  if (d == -1 && PyErr_Occurred()) return nullptr;
  return PyBool_FromLong(TioIsOpen(d));
}

PyObject* Close(PyObject*, PyObject* arg) {
  const long long d = PyLong_AsLongLong(arg);
  if (d == -1 && PyErr_Occurred()) return nullptr;
  Py_BEGIN_ALLOW_THREADS TioClose(d);
  Py_END_ALLOW_THREADS Py_RETURN_NONE;
}

PyObject* CloseListener(PyObject*, PyObject* arg) {
  const long long listener = PyLong_AsLongLong(arg);
  if (listener == -1 && PyErr_Occurred()) return nullptr;
  TioCloseListener(listener);
  Py_RETURN_NONE;
}

PyObject* SetSendBufferSize(PyObject*, PyObject* args) {
  long long d;
  int bytes;
  if (!PyArg_ParseTuple(args, "Li:SetSendBufferSize", &d, &bytes)) return nullptr;
  return PyBool_FromLong(TioSetSendBufferSize(d, bytes));
}

PyObject* GetStats(PyObject*, PyObject*) {
  // Both counters rise before any check, so refused sends count too.
  return Py_BuildValue("{sKsK}", "sendPacket",
                       static_cast<unsigned long long>(tio::SendPacketCalls()), "sendFormatted",
                       static_cast<unsigned long long>(tio::SendFormattedCalls()));
}

PyObject* Shutdown(PyObject*, PyObject*) {
  // TioShutdown joins the I/O threads. A packet hook on one of them may be waiting for the
  // interpreter lock, and holding it here would then block both for good.
  Py_BEGIN_ALLOW_THREADS TioShutdown();
  Py_END_ALLOW_THREADS Py_RETURN_NONE;
}

// Table entries using this must set METH_KEYWORDS, which makes Python call the function with its
// real three arguments despite the cast.
PyCFunction WithKeywords(PyObject* (*f)(PyObject*, PyObject*, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef kMethods[] = {
    {"Listen", WithKeywords(Listen), METH_VARARGS | METH_KEYWORDS,
     "Listen(port=0, host='127.0.0.1') -> (listener, port)"},
    {"Accept", Accept, METH_VARARGS, "Accept(listener, timeout) -> descriptor or None"},
    {"Connect", WithKeywords(Connect), METH_VARARGS | METH_KEYWORDS,
     "Connect(host, port, timeout=5.0) -> descriptor"},
    {"Send", Send, METH_VARARGS, "Send(descriptor, header, payload) -> bool"},
    {"Receive", Receive, METH_VARARGS,
     "Receive(descriptor, timeout) -> (header, payload) or None; ConnectionError once closed "
     "and drained"},
    {"IsOpen", IsOpen, METH_O, "IsOpen(descriptor) -> bool"},
    {"Close", Close, METH_O, "Close(descriptor)"},
    {"CloseListener", CloseListener, METH_O, "CloseListener(listener)"},
    {"SetSendBufferSize", SetSendBufferSize, METH_VARARGS,
     "SetSendBufferSize(descriptor, bytes) -> bool: the kernel's send buffer"},
    {"GetStats", GetStats, METH_NOARGS, "calls of the send functions"},
    {"GetWakeupMethod", TioGetWakeupMethod, METH_NOARGS, "the wake-up method number"},
    {"Shutdown", Shutdown, METH_NOARGS, "stops the I/O threads and closes every connection"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                       "tio",
                       "Framed packets over TCP.",
                       -1,
                       kMethods,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_tio(void) {
  PyObject* module = PyModule_Create(&kModule);
  if (!module) return nullptr;
  // The I/O threads stop while the interpreter is still whole: their hook may reach it.
  PyObject* atexit = PyImport_ImportModule("atexit");
  // Each step runs only when the one before succeeded, so done is null after any failure, with
  // that step's exception set. atexit keeps its own reference to shutdown.
  PyObject* shutdown = atexit ? PyObject_GetAttrString(module, "Shutdown") : nullptr;
  PyObject* done = shutdown ? PyObject_CallMethod(atexit, "register", "O", shutdown) : nullptr;
  Py_XDECREF(done);
  Py_XDECREF(shutdown);
  Py_XDECREF(atexit);
  if (!done) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
