// Script callbacks and their call status.
#include "python/VellScriptCallback.h"

#include "PyCpp.h"
#include "python/VellPyErrors.h"
#include "python/VellPyLog.h"

// ---- VellScriptCallback -----------------------------------------------------------------

VellScriptCallback::VellScriptCallback(PyObject* callable) {
  // Set releases whatever m_callable held before, so the member has to be null by the time this
  // body runs.
  Set(callable);
}

VellScriptCallback::VellScriptCallback(const VellScriptCallback& other) {
  Set(other.m_callable);
}

VellScriptCallback& VellScriptCallback::operator=(const VellScriptCallback& other) {
  // Assigning the same callable, self-assignment included, leaves the reference count alone.
  if (m_callable != other.m_callable) Set(other.m_callable);
  return *this;
}

void VellScriptCallback::Destroy() {
  // Cleared before the release: a finaliser reached from it may look at this holder.
  Py_CLEAR(m_callable);
}

void VellScriptCallback::Set(PyObject* callable) {
  // The new reference is taken first and the old one released last. Releasing can run a finaliser,
  // which then finds this holder already pointing at the new callable.
  Py_XINCREF(callable);
  PyObject* old = m_callable;
  m_callable = callable;
  Py_XDECREF(old);
}

// The result is discarded and a failure goes into the returned status, so no exception stays
// pending for the caller. If the caller ignores that status, its destructor reports the exception
// at once, which VellPythonWeakRef::Clear relies on.
VellScriptCallbackStatus VellScriptCallback::CallVoid() const {
  if (!m_callable) return VellScriptCallbackStatus(VellScriptCallbackStatus::NoFunction);
  PyObject* result = PyObject_CallNoArgs(m_callable);
  if (!result) return VellScriptCallbackStatus(VellScriptCallbackStatus::Exception);
  Py_DECREF(result);
  return VellScriptCallbackStatus(VellScriptCallbackStatus::Success);
}

bool VellExtractArgumentImpl(PyObject* value, VellScriptCallback& out, int32_t index) {
  if (value == Py_None) {
    out.Destroy();
    return true;
  }
  // A value that cannot be called raises TypeError and leaves the callback already in out
  // untouched.
  if (!PyCallable_Check(value)) return VellRaiseCallbackArgumentError(index);
  out.Set(value);
  return true;
}

// An empty callback is returned as None, and in both cases the caller receives a new reference.
PyObject* VellWrapReturnValueImpl(PyObject*, const VellScriptCallback& callback) {
  PyObject* result = callback.IsValid() ? callback.Get() : Py_None;
  Py_INCREF(result);
  return result;
}

// ---- VellScriptCallbackStatus -----------------------------------------------------------

VellScriptCallbackStatus::VellScriptCallbackStatus(Status status) : m_status(status) {
  // Fetching clears Python's error indicator and makes this object the owner of the three
  // references. An Exception status must therefore be built directly after the failing call,
  // before other Python code runs.
  if (status == Exception) PyErr_Fetch(&m_type, &m_value, &m_traceback);
}

VellScriptCallbackStatus::VellScriptCallbackStatus(const VellScriptCallbackStatus& other)
    : m_status(other.m_status),
      m_muted(other.m_muted),
      m_reported(other.m_reported),
      m_type(other.m_type),
      m_value(other.m_value),
      m_traceback(other.m_traceback) {
  // The copy needs references of its own, because each destructor releases its three. The flags
  // are copied as well, so a copy of a reported or muted status stays quiet.
  Py_XINCREF(m_type);
  Py_XINCREF(m_value);
  Py_XINCREF(m_traceback);
}

VellScriptCallbackStatus& VellScriptCallbackStatus::operator=(
    const VellScriptCallbackStatus& other) {
  if (this == &other) return *this;
  // The new references are taken before the old ones are dropped, as both statuses may share the
  // same exception objects.
  Py_XINCREF(other.m_type);
  Py_XINCREF(other.m_value);
  Py_XINCREF(other.m_traceback);
  Py_XDECREF(m_type);
  Py_XDECREF(m_value);
  Py_XDECREF(m_traceback);
  m_status = other.m_status;
  m_muted = other.m_muted;
  m_reported = other.m_reported;
  m_type = other.m_type;
  m_value = other.m_value;
  m_traceback = other.m_traceback;
  return *this;
}

VellScriptCallbackStatus::~VellScriptCallbackStatus() {
  // The report must come before the releases, since it formats these objects. It runs Python code,
  // so a status holding an exception has to be destroyed with the GIL held.
  ReportException();
  Py_XDECREF(m_type);
  Py_XDECREF(m_value);
  Py_XDECREF(m_traceback);
}

namespace {
// Off by default; the log line is written either way, and the hook only adds to it.
bool s_reportToUnraisableHook = false;

// The exception as an unraisable one, beside whatever error the caller has pending.
void WriteUnraisable(PyObject* type, PyObject* value, PyObject* traceback) {
  if (!type) return;
  // PyErr_Restore overwrites the error indicator, so the caller's error has to be put aside first.
  const VellPyErrorKeeper pending;
  // PyErr_Restore takes over the references it is given, while the status still owns and later
  // releases its own. Hence the extra ones here.
  Py_INCREF(type);
  Py_XINCREF(value);
  Py_XINCREF(traceback);
  PyErr_Restore(type, value, traceback);
  PyErr_WriteUnraisable(nullptr);
}
}  // namespace

void VellSetReportToUnraisableHook(bool on) {
  s_reportToUnraisableHook = on;
}

void VellScriptCallbackStatus::ReportException() {
  // A NoFunction status holds no exception objects, so it leaves here and logs nothing.
  if (m_reported || m_muted || m_status == Success || (!m_type && !m_value && !m_traceback)) return;
  // Set before formatting, which can run Python code such as a __repr__; a nested call then
  // returns at once.
  m_reported = 1;
  const std::string text = VellFormatPythonException(m_type, m_value, m_traceback);
  // The text goes in as an argument, so that percent signs in an exception message are not read as
  // format specifiers.
  VellPyLogError("%s", text.c_str());
  if (s_reportToUnraisableHook) WriteUnraisable(m_type, m_value, m_traceback);
}

// ---- exception text ---------------------------------------------------------------------

namespace {

// Any Python error raised while formatting is dropped: the report must not fail.
std::string ReprText(PyObject* o, bool& ok) {
  // The flag separates a failed repr from one that is merely empty.
  ok = false;
  PyCpp::Ref repr = PyCpp::Ref::Steal(PyObject_Repr(o));
  if (!repr) {
    PyErr_Clear();
    return {};
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(repr.get(), &size);
  if (!utf8) {
    PyErr_Clear();
    return {};
  }
  ok = true;
  return std::string(utf8, static_cast<size_t>(size));
}

PyCpp::Ref Attr(PyObject* o, const char* name) {
  // Accepting null lets lookups be nested: if one attribute is missing, the outer calls return
  // empty as well.
  if (!o) return {};
  PyCpp::Ref result = PyCpp::Ref::Steal(PyObject_GetAttrString(o, name));
  if (!result) PyErr_Clear();
  return result;
}

// On failure the Python error is left pending, and the caller clears it. The type must not be
// null, while a missing value or traceback is passed as None.
bool TracebackModuleFormat(PyObject* type, PyObject* value, PyObject* traceback, std::string& out) {
  PyCpp::Ref module = PyCpp::Ref::Steal(PyImport_ImportModule("traceback"));
  if (!module) return false;
  PyCpp::Ref lines = PyCpp::Ref::Steal(PyObject_CallMethod(module.get(), "format_exception", "OOO",
                                                           type, value ? value : Py_None,
                                                           traceback ? traceback : Py_None));
  if (!lines) return false;
  PyCpp::Ref empty = PyCpp::Ref::Steal(PyUnicode_FromString(""));
  if (!empty) return false;
  // The entries of format_exception carry their own line breaks, so they are joined with an empty
  // separator.
  PyCpp::Ref joined = PyCpp::Ref::Steal(PyUnicode_Join(empty.get(), lines.get()));
  if (!joined) return false;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(joined.get(), &size);
  if (!utf8) return false;
  out.assign(utf8, static_cast<size_t>(size));
  return true;
}

// The fallback when the traceback module cannot be used. It needs only repr and attribute lookups,
// and leaves out any part that fails.
std::string SimpleFormat(PyObject* type, PyObject* value, PyObject* traceback) {
  std::string text = "Simple exception format:\n";
  bool ok = false;
  if (type) {
    std::string repr = ReprText(type, ok);
    if (ok) text.append("Type: ").append(repr).append("\n");
  }
  if (value) {
    std::string repr = ReprText(value, ok);
    if (ok) text.append("Value: ").append(repr).append("\n");
  }
  if (traceback) {
    text += "Traceback (most recent call first):\n";
    PyCpp::Ref entry = PyCpp::Ref::Borrow(traceback);
    while (entry) {
      const int isTrue = PyObject_IsTrue(entry.get());
      // The chain ends with a tb_next of None, which is false. An error during the test, returned
      // as -1, ends the loop too.
      if (isTrue <= 0) {
        PyErr_Clear();
        break;
      }
      PyCpp::Ref filename =
          Attr(Attr(Attr(entry.get(), "tb_frame").get(), "f_code").get(), "co_filename");
      // The name points into the filename object's memory, so filename has to stay alive until the
      // name is appended below.
      const char* name =
          filename && PyUnicode_Check(filename.get()) ? PyUnicode_AsUTF8(filename.get()) : nullptr;
      if (!name) PyErr_Clear();
      PyCpp::Ref lineObject = Attr(entry.get(), "tb_lineno");
      long line =
          lineObject && PyLong_Check(lineObject.get()) ? PyLong_AsLong(lineObject.get()) : 0;
      // A line number that does not fit a long is reported as 0 and does not stop the walk.
      if (PyErr_Occurred()) {
        PyErr_Clear();
        line = 0;
      }
      text += name ? name : "<none>";
      text.append(":").append(std::to_string(line)).append("\n");
      // A missing tb_next yields an empty reference, which ends the loop.
      entry = Attr(entry.get(), "tb_next");
    }
    text += "Traceback end\n";
  }
  text += "Simple exception end\n";
  PyErr_Clear();
  return text;
}

}  // namespace

std::string VellFormatPythonException(PyObject* type, PyObject* value, PyObject* traceback) {
  // The report runs with whatever error the caller had pending; keep it for them.
  const VellPyErrorKeeper callersError;
  std::string text;
  // Without a type the traceback module is not tried, and the simple format prints whichever parts
  // exist.
  if (!type || !TracebackModuleFormat(type, value, traceback, text)) {
    // The failed attempt may have left its own error pending, which must not reach the calls made
    // by SimpleFormat.
    PyErr_Clear();
    text = SimpleFormat(type, value, traceback);
  }
  return text;
}
