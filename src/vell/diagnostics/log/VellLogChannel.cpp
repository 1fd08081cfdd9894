// `vell.LogChannel`: a log channel record inside a Python object, whose names point into the
// two strings the object holds.
#include "VellLogChannel.h"

#include <structmember.h>

#include <climits>
#include <cstddef>
#include <new>

#include "PyCpp.h"
#include "ShmLog.h"
#include "ZorLog.h"

namespace {

constexpr char kExpectedText[] = "expected string or unicode object";
constexpr char kExpectedCounterText[] = "expected string or unicode";

// The channel record is stored inline, so one allocation holds it and its address stays fixed for
// the object's life. The two references keep the strings alive, and with them the UTF-8 buffers
// the channel's names point into.
struct LogChannelObject {
  PyObject_HEAD ZorLogChannel_t channel;
  PyObject* facility;
  PyObject* object;
};

// The UTF-8 bytes of a message, valid while message lives; null with a Python error.
const char* MessageText(PyObject* message, const char* error) {
  // CPython caches the UTF-8 form inside the str, so nothing has to be freed here. A str with a
  // lone surrogate has no UTF-8 form and gives null with the error already set.
  if (PyUnicode_Check(message)) return PyUnicode_AsUTF8(message);
  if (PyBytes_Check(message)) return PyBytes_AS_STRING(message);
  PyErr_SetString(PyExc_TypeError, error);
  return nullptr;
}

PyObject* NewChannel(PyTypeObject* type, PyObject* args, PyObject*) {
  PyObject* facility;
  PyObject* object;
  if (!PyArg_ParseTuple(args, "O!O!", &PyUnicode_Type, &facility, &PyUnicode_Type, &object))
    return nullptr;
  // Both conversions come before the allocation, so a name that cannot be encoded returns with
  // nothing to undo.
  const char* facilityName = PyUnicode_AsUTF8(facility);
  const char* objectName = facilityName ? PyUnicode_AsUTF8(object) : nullptr;
  if (!objectName) return nullptr;
  auto* self = reinterpret_cast<LogChannelObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  // tp_alloc returns only zeroed memory, so the C++ record has to be constructed in place.
  new (&self->channel) ZorLogChannel_t(facilityName, objectName);
  // "O!" yields borrowed references; the object needs its own, or the names would dangle once the
  // caller drops the strings.
  Py_INCREF(facility);
  Py_INCREF(object);
  self->facility = facility;
  self->object = object;
  return reinterpret_cast<PyObject*>(self);
}

void FreeChannel(PyObject* raw) {
  auto* self = reinterpret_cast<LogChannelObject*>(raw);
  Py_CLEAR(self->facility);
  Py_CLEAR(self->object);
  // Freed through the object's actual type, because BASETYPE lets Python classes derive from this
  // one.
  Py_TYPE(raw)->tp_free(raw);
}

// An int argument as the "i" format reads it.
bool IntArgument(PyObject* value, int& out) {
  const long number = PyLong_AsLong(value);
  // -1 is both a legal value and the error result, so only the pending exception tells them apart.
  if (number == -1 && PyErr_Occurred()) return false;
  // Matters where long is 64 bits wide: 2147483648 fits a long there but not an int, and the cast
  // below would change it.
  if (number < INT_MIN || number > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
    return false;
  }
  out = static_cast<int>(number);
  return true;
}

// (message, flag = 1, ignored int): called on every log line of a script, so the arguments
// are read without building a tuple, and nothing is formatted without a listener.
PyObject* Log(PyObject* raw, PyObject* const* args, Py_ssize_t count) {
  auto* self = reinterpret_cast<LogChannelObject*>(raw);
  if (count < 1 || count > 3) {
    PyErr_Format(PyExc_TypeError, "function takes at most 3 arguments (%zd given)", count);
    return nullptr;
  }
  PyObject* message = args[0];
  int flag = 1;
  int ignored = 0;
  if ((count > 1 && !IntArgument(args[1], flag)) || (count > 2 && !IntArgument(args[2], ignored)))
    return nullptr;
  // Checked before the listener test, so a wrong argument type raises TypeError even when nobody
  // is listening.
  if (!PyUnicode_Check(message) && !PyBytes_Check(message)) {
    PyErr_SetString(PyExc_TypeError, kExpectedText);
    return nullptr;
  }
  const ZOR::LogType type = ShmLogTypeForSeverity(static_cast<uint32_t>(flag));
  if (ZOR::HasLogListeners(type) && self->channel.enabled != 0) {
    const char* text = MessageText(message, kExpectedText);
    if (!text) return nullptr;
    // The message goes through "%s" and is never the format itself, so a percent sign in a
    // script's text stays plain text.
    ZOR::LogFuncChannel(self->channel, type, static_cast<uint32_t>(flag), "%s", text);
  }
  Py_RETURN_NONE;
}

PyObject* LogCounter(PyObject* self, PyObject* args) {
  PyObject* message;
  if (!PyArg_ParseTuple(args, "O", &message)) return nullptr;
  if (!PyUnicode_Check(message) && !PyBytes_Check(message)) {
    PyErr_SetString(PyExc_TypeError, kExpectedCounterText);
    return nullptr;
  }
  // Goes through attribute lookup, so a subclass that overrides Log also receives these calls. The
  // flag 1 is "INFO" in the type's flags dictionary.
  return PyObject_CallMethod(self, "Log", "(Oi)", message, 1);
}

PyObject* IsOpen(PyObject* raw, PyObject* args) {
  auto* self = reinterpret_cast<LogChannelObject*>(raw);
  int flag = -1;
  if (!PyArg_ParseTuple(args, "|i", &flag)) return nullptr;
  // -1 stands for no flag given: the mute check is skipped and severity 0 picks the listener type.
  // Passing -1 explicitly does the same.
  if (flag != -1 && ShmLogChannelMuted(self->channel, static_cast<uint32_t>(flag)))
    return PyLong_FromLong(0);
  const ZOR::LogType type = ShmLogTypeForSeverity(flag == -1 ? 0u : static_cast<uint32_t>(flag));
  return PyLong_FromLong(ZOR::HasLogListeners(type) && self->channel.enabled != 0);
}

PyObject* Repr(PyObject* raw) {
  auto* self = reinterpret_cast<LogChannelObject*>(raw);
  return PyUnicode_FromFormat("log.Channel(\"%U\",\"%U\")", self->facility, self->object);
}

PyMethodDef s_methods[] = {
    {"Log", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Log)), METH_FASTCALL,
     nullptr},
    {"LogCounter", &LogCounter, METH_VARARGS, nullptr},
    {"IsOpen", &IsOpen, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// channelOpen reads the record's enabled field directly, so it follows later changes. It can be
// nonzero while IsOpen returns 0, since IsOpen also wants a listener and an unmuted channel.
PyMemberDef s_members[] = {
    {"facility", T_OBJECT, offsetof(LogChannelObject, facility), READONLY, nullptr},
    {"object", T_OBJECT, offsetof(LogChannelObject, object), READONLY, nullptr},
    {"channelOpen", T_INT, offsetof(LogChannelObject, channel) + offsetof(ZorLogChannel_t, enabled),
     READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* BuildType() {
  static PyTypeObject s_type = PyCpp::StaticType();
  s_type.tp_name = "vell.LogChannel";
  s_type.tp_basicsize = sizeof(LogChannelObject);
  s_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  s_type.tp_new = &NewChannel;
  s_type.tp_dealloc = &FreeChannel;
  s_type.tp_repr = &Repr;
  s_type.tp_methods = s_methods;
  s_type.tp_members = s_members;
  if (PyType_Ready(&s_type) < 0) return nullptr;
  // Added after PyType_Ready, which creates tp_dict. Writing to that dictionary directly bypasses
  // the attribute cache, hence the PyType_Modified call below.
  PyObject* flags = Py_BuildValue("{sisisisi}", "INFO", 1, "NOTICE", 32, "WARN", 2, "ERR", 4);
  const bool added = flags && PyDict_SetItemString(s_type.tp_dict, "flags", flags) == 0;
  Py_XDECREF(flags);
  if (!added) return nullptr;
  PyType_Modified(&s_type);
  return &s_type;
}

}  // namespace

PyTypeObject* VellLogChannelType() {
  static PyTypeObject* s_type = nullptr;
  // Only success is remembered; after a failure the pointer stays null and the next call tries
  // again. The caller must hold the GIL.
  if (!s_type) s_type = BuildType();
  return s_type;
}

bool VellAddLogChannelType(PyObject* module) {
  PyTypeObject* type = VellLogChannelType();
  return type && PyDict_SetItemString(PyModule_GetDict(module), "LogChannel",
                                      reinterpret_cast<PyObject*>(type)) == 0;
}
