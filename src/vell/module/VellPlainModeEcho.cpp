// In a plain python3 nobody listens to the log, so its warnings and errors would reach no one:
// the module echoes them to stderr in the debugger listener's line format ("[E] vell/Main:..."),
// and Python errors that the binding can only log (death callbacks, script callbacks) go to
// sys.unraisablehook as well. Under a host the host decides; the log core itself never prints.
#include "VellPlainModeEcho.h"

#include <cstring>

#include "ZorLog.h"
#include "python/VellModuleRegistry.h"
#include "python/VellScriptCallback.h"

namespace {

PyObject* RemoveEcho(PyObject*, PyObject*) {
  VellRemovePlainModeEcho();
  Py_RETURN_NONE;
}

VellRegisterModuleFunction s_removeEcho(
    "RemovePlainModeEcho", RemoveEcho,
    "RemovePlainModeEcho()\nStops echoing the log's warnings and errors to stderr (set up when "
    "vell is imported into a plain python3).\n:rtype: None");

}  // namespace

// A listener of its own: registering LogToDebugger itself would replace (and its removal
// remove) a debugger listener that a host or "/logDebugger" registered. The log of sys.stderr
// is left out: its text is on stderr already.
void VellStderrEcho(ZorLogChannel_t& channel, ZOR::LogType type, uint32_t flags, const char* text) {
  if (channel.facility && channel.object && std::strcmp(channel.facility, "vell") == 0 &&
      std::strcmp(channel.object, "stderr") == 0)
    return;
  LogToDebugger(channel, type, flags, text);
}

void VellStartPlainModeEcho() {
  ZOR::RegisterLogListener(&VellStderrEcho, ZOR::LOGTYPE_WARN, true, 0);
  VellSetReportToUnraisableHook(true);
}

void VellRemovePlainModeEcho() {
  ZOR::UnregisterLogListener(&VellStderrEcho);
}
