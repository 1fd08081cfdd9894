// `vell.VellEventToPython`: hands the text events of other native modules to a Python handler.
#include <Python.h>

#include <cwchar>
#include <string>

#include "IVellEventListener.h"
#include "IVellPyOS.h"
#include "PlatformFile.h"
#include "PyCpp.h"
#include "VellClass.h"
#include "ZorLog.h"
#include "python/VellModuleRegistry.h"

// Forwards each event synchronously to one Python callable. Without a handler the event is dropped
// silently; one that cannot be called earns a warning, and Python errors are reported here instead
// of reaching the native sender.
class VellEventToPython : public IVellEventListener {
  VELL_CLASS(VellEventToPython, IVellEventListener)

 public:
  ~VellEventToPython() { Py_CLEAR(handler); }

  void HandleEvent(const wchar_t* text) override {
    if (!handler) return;
    if (!PyCallable_Check(handler)) {
      ZOR::LogFunc(ZOR::LOGTYPE_WARN, 0, "VellEventToPython::HandleEvent: Handler not callable");
      return;
    }
    const wchar_t* shown = text ? text : L"";
    PyCpp::Ref argument = PyCpp::Ref::Steal(
        PyUnicode_FromWideChar(shown, static_cast<Py_ssize_t>(std::wcslen(shown))));
    // A failed string conversion leaves the result empty too, so both failures share the report
    // below; the handler's return value is discarded.
    PyCpp::Ref result =
        argument ? PyCpp::Ref::Steal(PyObject_CallFunctionObjArgs(handler, argument.get(), nullptr))
                 : PyCpp::Ref();
    if (!result && PyOS)
      PyOS->PyFlushError(("VellEventToPython: " + PlatformWideToNative(shown)).c_str());
  }

  // An owned reference, released by the destructor; it starts null and is exposed to scripts as a
  // member below.
  PyObject* handler = nullptr;
};

VELL_DEFINE_CLASS(VellEventToPython, "vell", "VellEventToPython",
                  "Hands text events of native modules to a Python handler") {
  c.Interface<IVellEventListener>();
  c.Member("handler", &VellEventToPython::handler, Ve::EditReadWrite, "");
}

namespace {
VellRegisterClass s_class(VELL_CLASS_REGISTRATION(RootRefLockWR<VellEventToPython>, 0));
}  // namespace
