// In a plain python3 nobody listens to the log, so its warnings and errors would reach no one:
// the module echoes them to stderr in the debugger listener's line format ("[E] vell/Main:..."),
// and Python errors that the binding can only log (death callbacks, script callbacks) go to
// sys.unraisablehook as well. Under a host the host decides; the log core itself never prints.
#include "VellPlainModeEcho.h"

#include "PyCpp.h"
#include "ZorLog.h"
#include "python/VellModuleRegistry.h"
#include "python/VellScriptCallback.h"

namespace {

constexpr char kDocNote[] =
    "\n\nIn a plain python3 the log's warnings and errors are echoed to stderr "
    "(\"[W] facility/object:text\"); vell.RemovePlainModeEcho() stops that, and a host "
    "calls VellRemovePlainModeEcho().";

// A listener of its own: registering LogToDebugger itself would replace (and its removal
// remove) a debugger listener that a host or "/logDebugger" registered.
void Echo(ZorLogChannel_t& channel, ZOR::LogType type, uint32_t flags, const char* text) {
  LogToDebugger(channel, type, flags, text);
}

PyObject* RemoveEcho(PyObject*, PyObject*) {
  VellRemovePlainModeEcho();
  Py_RETURN_NONE;
}

VellRegisterModuleFunction s_removeEcho(
    "RemovePlainModeEcho", RemoveEcho,
    "RemovePlainModeEcho()\nStops echoing the log's warnings and errors to stderr (set up when "
    "vell is imported into a plain python3).\n:rtype: None");

// Appends the note on the echo to the module's docstring.
bool NoteInDocstring(PyObject* module) {
  PyCpp::Ref doc = PyCpp::Ref::Steal(PyObject_GetAttrString(module, "__doc__"));
  if (!doc) return false;
  PyCpp::Ref note = PyCpp::Ref::Steal(PyCpp::FromUtf8(kDocNote));
  PyCpp::Ref joined = PyCpp::Ref::Steal(
      note && PyUnicode_Check(doc.get()) ? PyUnicode_Concat(doc.get(), note.get()) : nullptr);
  return joined && PyObject_SetAttrString(module, "__doc__", joined.get()) == 0;
}

}  // namespace

void VellStartPlainModeEcho(PyObject* module) {
  ZOR::RegisterLogListener(Echo, ZOR::LOGTYPE_WARN, true, 0);
  VellSetReportToUnraisableHook(true);
  if (!NoteInDocstring(module)) PyErr_Clear();  // the echo works without its note
}

void VellRemovePlainModeEcho() {
  ZOR::UnregisterLogListener(Echo);
}
