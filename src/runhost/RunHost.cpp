// runhost: the host executable. It starts the library, brings up the interpreter through the
// OS object, runs the main loop and ends the process with the recorded exit code.
#include <Python.h>

#include <cstring>
#include <string>
#include <vector>

#include "IVellOS.h"
#include "IVellPaths.h"
#include "IVellPyOS.h"
#include "IVellResMan.h"
#include "RunHostModule.h"
#include "VellCommandLine.h"
#include "VellMessageQueue.h"
#include "VellModuleStartup.h"
#include "VellPlainModeEcho.h"
#include "ZorLog.h"

namespace {

// "lib=DIR[;DIR]" or "/lib=DIR[;DIR]": the script folders, ahead of the executable's own.
const wchar_t* LibraryValue(const std::wstring& argument) {
  for (const wchar_t* prefix : {L"lib=", L"/lib="}) {
    const std::wstring_view p = prefix;
    if (std::wstring_view(argument).starts_with(p)) return argument.c_str() + p.size();
  }
  return nullptr;
}

// Ends the process: the interpreter's end runs the exit hook, which terminates with the code.
int Finish() {
  if (PyOS) PyOS->Shutdown(1);
  VellModuleUnload();
  if (PyOS) PyOS->Shutdown(2);
  VeOS->Terminate(VellGetExitCode());
  return VellGetExitCode();
}

}  // namespace

int main() {
  // Warnings and errors echo to stderr; "/logDebugger" (read by the start-up) adds every level.
  ZOR::RegisterLogListener(&VellStderrEcho, ZOR::LOGTYPE_WARN, true, 1);
  VellModuleStartup();

  const std::vector<std::wstring>& arguments = VellGetCommandLineArguments();
  VeOS->SetStartupArgs(arguments);
  if (VePaths) {
    VePaths->InitializeStdAppPaths();
    for (size_t i = 1; i < arguments.size(); ++i)
      if (const wchar_t* folders = LibraryValue(arguments[i]))
        VePaths->SetSearchPath("lib", folders);
  }

  VellInstallQuitSignals();
  PyImport_AppendInittab("runhost", &PyInit_runhost);
  VellInitializeSocketLogger();
  ZOR::SetLogMainThreadId();
  if (!VellInitializeResourceLoading() || !VeOS->Startup(0, false)) {
    VellSetExitCode(1);
    return Finish();
  }
  if (!VellInstallExitPatches(true) || !VellInstallHostBuiltins()) VellSetExitCode(1);
  if (!VeOS->Run() && VellGetExitCode() == 0) VellSetExitCode(1);
  return Finish();
}
