// `vell.PythonEvents`: the Python streams of the ports, answering what libraries ask of a text
// stream; the events sink behind stdout and stderr.
#include "os/PythonEvents.h"

#include <cstring>
#include <string_view>

#include "PyCpp.h"
#include "ZorLog.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"

namespace {

// Marks text that must stay out of the log. The sink gets the rest: "#nolog: hi" on port 1 arrives
// there as "hi".
constexpr std::string_view kNoLogPrefix = "#nolog: ";

struct PortRoute {
  const char* sysName;
  bool logged;
  ZOR::LogType level;
  // May be null only where logged is false, since Write dereferences it for each logged route.
  ZorLogChannel_t* channel;
};

ZorLogChannel_t s_stderrChannel("vell", "stderr");
ZorLogChannel_t s_pythonLogs("vell", "Python Logs");

// Indexed by port number, so the order matters: Write and PyFlush take 0 as stdout and 1 as
// stderr.
const PortRoute kPorts[kPythonEventsPorts] = {
    {"stdout", false, ZOR::LOGTYPE_INFO, nullptr},
    {"stderr", true, ZOR::LOGTYPE_ERR, &s_stderrChannel},
    {"loginfo", true, ZOR::LOGTYPE_INFO, &s_pythonLogs},
    {"logwarn", true, ZOR::LOGTYPE_WARN, &s_pythonLogs},
    {"logerr", true, ZOR::LOGTYPE_ERR, &s_pythonLogs},
    {"logfatal", true, ZOR::LOGTYPE_ERR, &s_pythonLogs},
};

// Null until a sink is set; while set, it carries one Lock taken by PythonEventsSetSink.
IPythonEvents* s_sink = nullptr;

PythonEvents* Self(PyObject* self) {
  return VellSelf<PythonEvents>(self);
}

PyObject* PyWrite(PyObject* self, PyObject* args) {
  PythonEvents* stream = Self(self);
  PyObject* text;
  if (!stream || !PyArg_ParseTuple(args, "U:write", &text)) return nullptr;
  // The UTF-8 buffer belongs to the str, which args keeps alive during the write. A lone surrogate
  // cannot be encoded, so the call raises.
  const char* utf8 = PyUnicode_AsUTF8(text);
  if (!utf8) return nullptr;
  stream->Write(utf8);
  Py_RETURN_NONE;
}

PyObject* PyFlush(PyObject* self, PyObject*) {
  PythonEvents* stream = Self(self);
  if (!stream) return nullptr;
  // Only the two ports with a C stream have something to flush; for the others this is a no-op.
  if (stream->port == 0) std::fflush(stdout);
  if (stream->port == 1) std::fflush(stderr);
  Py_RETURN_NONE;
}

PyObject* PyFalse(PyObject*, PyObject*) {
  Py_RETURN_FALSE;
}

PyObject* PyTrue(PyObject*, PyObject*) {
  Py_RETURN_TRUE;
}

// As a text stream without a descriptor: io.UnsupportedOperation.
PyObject* PyFileno(PyObject*, PyObject*) {
  PyCpp::Ref io = PyCpp::Ref::Steal(PyImport_ImportModule("io"));
  PyCpp::Ref unsupported =
      io ? PyCpp::Ref::Steal(PyObject_GetAttrString(io.get(), "UnsupportedOperation"))
         : PyCpp::Ref();
  // If the import or the lookup failed, its own exception is already set, so returning null is
  // valid on either path.
  if (unsupported) PyErr_SetString(unsupported.get(), "fileno");
  return nullptr;
}

PyObject* GetEncoding(PyObject*) {
  return PyUnicode_FromString("utf-8");
}

PyObject* GetErrors(PyObject*) {
  return PyUnicode_FromString("strict");
}

PyObject* GetClosed(PyObject*) {
  Py_RETURN_FALSE;
}

VellRegisterClass s_class(VELL_CLASS_REGISTRATION(RootRefLockWR<PythonEvents>, 0));

}  // namespace

VELL_DEFINE_CLASS(PythonEvents, "vell", "PythonEvents", "A Python stream of one port") {
  c.Member("softspace", &PythonEvents::softspace, Ve::EditReadWrite, "");
  c.Property("encoding", Ve::VarPyObject, &GetEncoding, nullptr, Ve::EditRead);
  c.Property("errors", Ve::VarPyObject, &GetErrors, nullptr, Ve::EditRead);
  c.Property("closed", Ve::VarPyObject, &GetClosed, nullptr, Ve::EditRead);
  c.Method("write", PyWrite,
           "Write text to port\n:param text: text to write\n:type text: str\n:rtype: None");
  c.Method("flush", PyFlush, "Flush the buffer\n:rtype: None");
  c.Method("isatty", PyFalse, "");
  c.Method("readable", PyFalse, "");
  c.Method("seekable", PyFalse, "");
  c.Method("writable", PyTrue, "");
  c.Method("fileno", PyFileno, "");
}

void PythonEvents::Write(const char* text) {
  // An out-of-range port falls back to stdout's route, so port 9 behaves as port 0.
  const int32_t routed = port >= 0 && port < kPythonEventsPorts ? port : 0;
  const bool nolog = std::strncmp(text, kNoLogPrefix.data(), kNoLogPrefix.size()) == 0;
  // Only stdout and stderr text reaches the sink; prefixed text on ports 2 to 5 is dropped.
  if (routed <= 1 && s_sink) s_sink->Write(routed, nolog ? text + kNoLogPrefix.size() : text);
  const PortRoute& route = kPorts[routed];
  // A lone newline, such as print sends after its text, would log an empty entry. The "%s" keeps
  // percent signs in the text from being read as formats.
  if (route.logged && !nolog && std::strcmp(text, "\n") != 0)
    ZOR::LogFuncChannel(*route.channel, route.level, 0, "%s", text);
}

const char* PythonEventsSysName(int32_t port) {
  // Unlike Write, gives null for an out-of-range port instead of falling back to 0.
  return port >= 0 && port < kPythonEventsPorts ? kPorts[port].sysName : nullptr;
}

void PythonEventsSetSink(IPythonEvents* sink) {
  // Locking before the previous sink is unlocked means that setting the same sink again never
  // leaves it without this lock. Null detaches the sink.
  if (sink) sink->Lock();
  IPythonEvents* previous = s_sink;
  s_sink = sink;
  if (previous) previous->Unlock();
}

IPythonEvents* PythonEventsGetSink() {
  // No Lock is added for the caller, and the result may be null.
  return s_sink;
}
