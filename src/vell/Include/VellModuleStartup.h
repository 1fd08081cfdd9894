// The module's start-up, shared by its two entries: the host (runhost), which runs the steps
// itself around its own interpreter, and the Python import of `vell` in a plain interpreter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZorExport.h"

// Once per process: the OS object, the command-line switches, logging, the start message,
// the artificial memory load, the class registrations and the paths.
ZOR_API void VellModuleStartup();
// The unload: the class list leaves the registry and "Vell module terminating" is logged.
// Once, after start-up, and only while the interpreter still exists (objects torn down with
// it may still look their classes up until then, and nothing may follow the interpreter's end).
ZOR_API void VellModuleUnload();
// A plain interpreter never unloads an extension module: its exit functions run the unload.
ZOR_API bool VellUnloadAtInterpreterExit();
// Connects the socket logger on the local machine.
ZOR_API void VellInitializeSocketLogger();

// What the command-line switches ask for (every argument after the first is scanned).
struct VellModuleSwitches {
  std::wstring logDevice = L"NOX";
  bool logDebugger = false;
  bool memoryTracking = false;
  int64_t memoryLoadMb = 0;  // the last "/memoryLoad=" wins
};
ZOR_API VellModuleSwitches VellScanModuleSwitches(const std::vector<std::wstring>& arguments);
// The block sizes of an artificial memory load: 100 MB blocks, then the rest (none for 0 or
// a negative count).
ZOR_API std::vector<uint64_t> VellMemoryLoadBlocks(int64_t megabytes);

// Exit patching: sys.excepthook and sys.exit record the process exit code. With the exit
// hook (the host only) the end of the interpreter terminates the process with that code.
ZOR_API bool VellInstallExitPatches(bool withExitHook);
ZOR_API int32_t VellGetExitCode();
ZOR_API void VellSetExitCode(int32_t code);
