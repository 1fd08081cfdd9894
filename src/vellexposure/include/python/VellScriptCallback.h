// A Python callable held by native code, and the outcome of calling it: a raised exception
// is kept until someone mutes it, reports it, or the status reports it when destroyed.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "ZorExport.h"

class ZOR_API VellScriptCallbackStatus {
 public:
  enum Status : int32_t { Success = 0, NoFunction = 1, Exception = 2 };

  // With Exception, the pending Python error is taken into the status.
  explicit VellScriptCallbackStatus(Status status);
  VellScriptCallbackStatus(const VellScriptCallbackStatus& other);
  VellScriptCallbackStatus& operator=(const VellScriptCallbackStatus& other);
  ~VellScriptCallbackStatus();

  explicit operator bool() const { return m_status == Success; }
  Status GetStatus() const { return m_status; }
  void MuteException() { m_muted = 1; }
  // Logs the formatted exception once, unless muted or there is nothing to report.
  void ReportException();

 private:
  Status m_status;
  uint8_t m_muted = 0;
  uint8_t m_reported = 0;
  PyObject* m_type = nullptr;
  PyObject* m_value = nullptr;
  PyObject* m_traceback = nullptr;
};

class ZOR_API VellScriptCallback {
 public:
  VellScriptCallback() = default;
  explicit VellScriptCallback(PyObject* callable);
  VellScriptCallback(const VellScriptCallback& other);
  VellScriptCallback& operator=(const VellScriptCallback& other);
  ~VellScriptCallback() { Destroy(); }

  void Destroy();
  // Holds the callable (a new reference), or nothing for null.
  void Set(PyObject* callable);
  bool IsValid() const { return m_callable != nullptr; }
  explicit operator bool() const { return IsValid(); }
  PyObject* Get() const { return m_callable; }

  VellScriptCallbackStatus CallVoid() const;

 private:
  PyObject* m_callable = nullptr;
};

// When on, a reported exception also goes to sys.unraisablehook after its log line (in a plain
// python3, where nobody may listen to the log; a host decides for itself). Off by default.
ZOR_API void VellSetReportToUnraisableHook(bool on);

// The text of an exception: the traceback module's format, else the simple format.
ZOR_API std::string VellFormatPythonException(PyObject* type, PyObject* value, PyObject* traceback);

// Typed-call conversions: a callable is held, None empties the holder.
ZOR_API bool VellExtractArgumentImpl(PyObject* value, VellScriptCallback& out, int32_t index);
ZOR_API PyObject* VellWrapReturnValueImpl(PyObject* args, const VellScriptCallback& callback);
