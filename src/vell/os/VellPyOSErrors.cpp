// Python errors native code cannot hand back: the script's exceptionHandler first, then the
// error log and the log; exceptions and stacks as text.
#include <Python.h>
#include <frameobject.h>

#include <cstring>
#include <string>

#include "ITaskletTimer.h"
#include "IVellOS.h"
#include "PyCpp.h"
#include "ZORMemory.h"
#include "ZorLog.h"
#include "os/VellPyOS.h"
#include "python/VellPyErrors.h"

namespace {

// Turns pending Python errors into log text. PyError and PyFlushError both lead to
// ReportPythonException, which takes the error out of the interpreter, offers it to the script's
// exceptionHandler and, if that is absent or fails, puts it back for FormatException to read and
// logs the result. FormatException asks Python's traceback module first and falls back on
// SimpleFormat. The helpers clear errors of their own, so a failure while formatting does not
// replace the one being reported. GetStackTrace and DoStackTrace work on frames and need no error.
ZorLogChannel_t s_pythonLogs("vell", "Python Logs");

// A tracked copy for the caller to free with ZORFreeWithTracking.
char* TrackedCopy(const std::string& text) {
  // One byte more than the text, for the closing zero that c_str supplies. The result is null when
  // the allocation fails.
  char* copy = static_cast<char*>(
      ZORMallocWithTracking(text.size() + 1, "FormatException", __FILE__, __LINE__));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Does not fail: an object whose repr raises, or cannot be encoded as UTF-8, gives the fixed text.
// The characters belong to the repr object, so they are copied into the string before it is
// released.
std::string Repr(PyObject* object) {
  PyCpp::Ref repr = PyCpp::Ref::Steal(PyObject_Repr(object));
  const char* text = repr ? PyUnicode_AsUTF8(repr.get()) : nullptr;
  if (!text) PyErr_Clear();
  return text ? text : "<unprintable>";
}

// The traceback module's own text; empty when it cannot give one (its error cleared).
std::string TracebackText(PyObject* type, PyObject* value, PyObject* traceback) {
  // Each step runs only if the one before it gave an object, so a failure anywhere ends at the
  // single null test below. Absent parts of the error are passed as None, because a null cannot go
  // into a Python call.
  PyCpp::Ref module = PyCpp::Ref::Steal(PyImport_ImportModule("traceback"));
  PyCpp::Ref lines = module ? PyCpp::Ref::Steal(PyObject_CallMethod(
                                  module.get(), "format_exception", "OOO", type ? type : Py_None,
                                  value ? value : Py_None, traceback ? traceback : Py_None))
                            : PyCpp::Ref();
  // The lines already carry their newlines, so they are joined with nothing between them.
  PyCpp::Ref empty = PyCpp::Ref::Steal(PyUnicode_FromString(""));
  PyCpp::Ref joined =
      lines && empty ? PyCpp::Ref::Steal(PyUnicode_Join(empty.get(), lines.get())) : PyCpp::Ref();
  const char* utf8 = joined ? PyUnicode_AsUTF8(joined.get()) : nullptr;
  if (!utf8) {
    PyErr_Clear();
    return {};
  }
  return utf8;
}

// One attribute along a chain of names; null (error cleared) when any is missing.
PyCpp::Ref AttributeChain(PyObject* object, std::initializer_list<const char*> names) {
  // Starts with a counted reference of its own, so each step can drop the previous object once the
  // next has been fetched.
  PyCpp::Ref current = PyCpp::Ref::Borrow(object);
  for (const char* name : names) {
    current = PyCpp::Ref::Steal(PyObject_GetAttrString(current.get(), name));
    if (!current) {
      PyErr_Clear();
      return {};
    }
  }
  return current;
}

// For when the traceback module cannot format: what can be read without it.
std::string SimpleFormat(PyObject* type, PyObject* value, PyObject* traceback) {
  std::string text = "Simple exception format:\n";
  text += "Type: " + Repr(type ? type : Py_None) + "\n";
  if (value) text += "Value: " + Repr(value) + "\n";
  if (traceback) {
    text += "Traceback (most recent call first):\n";
    PyCpp::Ref entry = PyCpp::Ref::Borrow(traceback);
    // Ends at the last entry, whose tb_next is None and so false, or when tb_next cannot be read
    // and the reference is null.
    while (entry && PyObject_IsTrue(entry.get()) == 1) {
      PyCpp::Ref file = AttributeChain(entry.get(), {"tb_frame", "f_code", "co_filename"});
      const char* name =
          file && PyUnicode_Check(file.get()) ? PyUnicode_AsUTF8(file.get()) : nullptr;
      if (!name) PyErr_Clear();
      PyCpp::Ref line = AttributeChain(entry.get(), {"tb_lineno"});
      const long number = line ? PyLong_AsLong(line.get()) : 0;
      if (PyErr_Occurred()) PyErr_Clear();
      text += std::string(name ? name : "<none>") + ":" + std::to_string(number) + "\n";
      entry = AttributeChain(entry.get(), {"tb_next"});
    }
    PyErr_Clear();
    text += "Traceback end\n";
  }
  text += "Simple exception end\n";
  return text;
}

}  // namespace

// A filter for call results: an object passes through untouched, while a null has its error
// reported and cleared and comes back as null. The caller must not expect the error to be pending
// afterwards.
PyObject* VellPyOS::PyError(PyObject* result) {
  if (result) return result;
  VellTimerContext context("PyOS::PyError");
  if (PyErr_Occurred())
    ReportPythonException("VellPyOS::PyError()");
  else
    VeOS->LogError(kVellErrorPlain, &Clsid(),
                   "Trying to report a python exception with none pending.");
  return nullptr;
}

// Returns whether there was an error to report. With none pending it leaves before the timer
// context is entered.
bool VellPyOS::PyFlushError(const char* where) {
  if (!PyErr_Occurred()) return false;
  VellTimerContext context("PyOS::PyFlushError");
  ReportPythonException(where);
  return true;
}

void VellPyOS::ReportPythonException(const char* where) {
  if (!where) where = "";
  // The error is held here while the handler runs, since Python code must not be called with an
  // error pending.
  VellPyErrorKeeper reported;
  reported.Normalize();
  bool failedHandling = false;
  if (exceptionHandler && exceptionHandler != Py_None) {
    // Out of the member while it runs: an error inside it is not offered to it again.
    PyObject* handler = exceptionHandler;
    // The member's reference moves to the local variable. Afterwards it either moves back or, if
    // the handler stored a new one, is released, so the count stays right both ways.
    exceptionHandler = nullptr;
    PyCpp::Ref args = PyCpp::Ref::Steal(
        Py_BuildValue("(OOOs)", reported.Type() ? reported.Type() : Py_None,
                      reported.Value() ? reported.Value() : Py_None,
                      reported.Traceback() ? reported.Traceback() : Py_None, where));
    PyCpp::Ref result =
        args ? PyCpp::Ref::Steal(CallWithBlockTrap(handler, args.get(), nullptr)) : PyCpp::Ref();
    if (!exceptionHandler)
      exceptionHandler = handler;
    else
      Py_DECREF(handler);  // the handler installed another one: that one stays
    // A call that returns at all, even with None, counts as handled, and nothing goes to the error
    // log. Only a handler that raises, or arguments that could not be built, lead on to the
    // logging below.
    if (result) {
      reported.Discard();
      ZOR::LogFuncChannel(s_pythonLogs, ZOR::LOGTYPE_INFO, 0, "Python handled exception: %s",
                          where);
      PyErr_Clear();
      return;
    }
    failedHandling = true;
  }
  // The handler's own error is discarded for the one being reported.
  reported.Restore();
  char* text = nullptr;
  FormatException(&text);
  const char* shown = text ? text : "";
  if (failedHandling)
    VeOS->LogError(kVellErrorPlain, &Clsid(), "Failed handling Python exception: %s\n%s", where,
                   shown);
  else
    VeOS->LogError(kVellErrorPlain, &Clsid(), "Unhandled Python exception: %s\n%s", where, shown);
  ZOR::LogFuncChannel(s_pythonLogs, ZOR::LOGTYPE_ERR, 0,
                      "Unhandled Python exception: %s\n%s\n<end of exception>", where, shown);
  ZORFreeWithTracking(text);
  // After a normal format the error is still pending; after the fallback it is already gone. The
  // clear makes both end alike.
  PyErr_Clear();
}

// The caller owns the text and frees it; it is null only if its allocation failed. Called with no
// error pending, it gives a fixed message instead.
void VellPyOS::FormatException(char** text) {
  *text = nullptr;
  if (!PyErr_Occurred()) {
    *text = TrackedCopy("FormatException() called with no pending python exception");
    return;
  }
  VellPyErrorKeeper pending;
  pending.Normalize();
  const std::string formatted = TracebackText(pending.Type(), pending.Value(), pending.Traceback());
  if (!formatted.empty()) {
    *text = TrackedCopy(formatted);
    return;  // the error stays pending
  }
  *text = TrackedCopy(SimpleFormat(pending.Type(), pending.Value(), pending.Traceback()));
  // Printed by the runtime's own printer, which never exits on SystemExit (PyErr_Print would).
  PyErr_Display(pending.Type() ? pending.Type() : Py_None,
                pending.Value() ? pending.Value() : Py_None, pending.Traceback());
  // Unlike the path above, the fallback uses the error up: it has been printed, and callers find
  // nothing pending.
  pending.Discard();
  PyErr_Clear();
}

// Null means the frame now running. An object that is not a frame, or no running Python code,
// leaves the loop unentered and gives the "Invalid Python Stack" text.
PyObject* VellPyOS::GetStackTrace(PyObject* frameObject) {
  PyFrameObject* frame =
      frameObject
          ? (PyFrame_Check(frameObject) ? reinterpret_cast<PyFrameObject*>(frameObject) : nullptr)
          : PyEval_GetFrame();
  // The loop releases each frame it has visited, and PyEval_GetFrame and the argument only lend
  // theirs, so the first needs a reference of its own. PyFrame_GetBack already returns an owned
  // one.
  Py_XINCREF(frame);
  std::string text;
  while (frame) {
    PyCodeObject* code = PyFrame_GetCode(frame);
    // Both texts belong to the code object, which is therefore released only after the line has
    // been built. A line reads "/a/b.py(12): run", starting from the innermost frame.
    const char* file = PyUnicode_AsUTF8(code->co_filename);
    const char* name = PyUnicode_AsUTF8(code->co_name);
    if (!file || !name) PyErr_Clear();
    char line[64];
    std::snprintf(line, sizeof line, "(%d): ", PyFrame_GetLineNumber(frame));
    text += std::string(file ? file : "?") + line + (name ? name : "?") + "\n";
    Py_DECREF(code);
    PyFrameObject* back = PyFrame_GetBack(frame);
    Py_DECREF(frame);
    frame = back;
  }
  if (text.empty()) text = "Invalid Python Stack\n";
  // With "replace", bytes that are not valid UTF-8 become a substitute character instead of
  // failing the trace.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

void VellPyOS::DoStackTrace(PyObject* frame) {
  ZOR::LogFuncChannel(s_pythonLogs, ZOR::LOGTYPE_WARN, 0, "VellPyOS::DoStackTrace <begin>");
  PyCpp::Ref stack = PyCpp::Ref::Steal(GetStackTrace(frame));
  const char* text = stack ? PyUnicode_AsUTF8(stack.get()) : nullptr;
  if (!text) PyErr_Clear();
  // Logs one entry per line. For "a\nb\n" the first round logs "a" and moves past the newline, the
  // second logs "b" and lands on the closing zero, which ends the loop. A last line without a
  // newline takes the strlen branch and ends there too. The stack object must outlive the loop, as
  // text points into it.
  for (const char* line = text; line && *line;) {
    const char* end = std::strchr(line, '\n');
    const int length = static_cast<int>(end ? end - line : std::strlen(line));
    ZOR::LogFuncChannel(s_pythonLogs, ZOR::LOGTYPE_WARN, 0, "    %.*s", length, line);
    line = end ? end + 1 : line + length;
  }
  ZOR::LogFuncChannel(s_pythonLogs, ZOR::LOGTYPE_WARN, 0, "VellPyOS::DoStackTrace <end>");
}
