// The library's start-up: switches, log attachment, the start message, the artificial memory
// load, class registration and the paths.
#include "VellModuleStartup.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "IVellClasses.h"
#include "IVellPaths.h"
#include "IVellResMan.h"
#include "PyCpp.h"
#include "PlatformFile.h"
#include "VellCommandLine.h"
#include "ZORMemory.h"
#include "ZorLog.h"
#include "ZorMemoryTracker.h"
#include "ZorMutex.h"
#include "diagnostics/VellDiagnostics.h"
#include "os/VellOS.h"
#include "platform/VellPlatformServices.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyErrors.h"

namespace {

// Brings the library up once and takes it down once. Start-up reads the command line into
// switches, attaches the log listeners, then allocates the requested memory load, registers the
// classes and sets up the paths. Unloading acts only after a start-up and can be hung on the
// interpreter's exit. The log device name found at start-up is kept, so that a script can try the
// shared-memory attachment again later through the module functions at the end.
constexpr uint64_t kMemoryLoadBlock = 100ull << 20;

// The rest passed to apply is a view into the argument after the prefix, so an action that keeps
// the text must copy it. Lambdas without captures convert to this plain function pointer.
struct SwitchRule {
  const wchar_t* prefix;
  void (*apply)(VellModuleSwitches& switches, std::wstring_view rest);
};

// Leading decimal digits with an optional sign; no digits read as 0.
int64_t LeadingNumber(std::wstring_view text) {
  // Reading stops at the first character that is not a digit: "250MB" gives 250 and "-12x" gives
  // -12.
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == L'-' || text[0] == L'+')) {
    negative = text[0] == L'-';
    i = 1;
  }
  int64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    // The largest value that passes is 922337203685477579; with a final 9 it becomes
    // 9223372036854775799, still below INT64_MAX. Digits after the break are ignored.
    if (value > (INT64_MAX - 9) / 10) break;  // saturates instead of overflowing
    value = value * 10 + (text[i] - L'0');
  }
  return negative ? -value : value;
}

// Tested in order; the first matching prefix acts.
const SwitchRule kSwitchRules[] = {
    {L"/logDevice=", [](VellModuleSwitches& s, std::wstring_view rest) { s.logDevice = rest; }},
    {L"/logDebugger", [](VellModuleSwitches& s, std::wstring_view) { s.logDebugger = true; }},
    {L"/memoryTracking", [](VellModuleSwitches& s, std::wstring_view) { s.memoryTracking = true; }},
    {L"/memoryLoad=",
     [](VellModuleSwitches& s, std::wstring_view rest) { s.memoryLoadMb = LeadingNumber(rest); }},
};

// Declared apart from the definition to carry the attribute, which lets the compiler check the
// arguments from the third on against the format.
void LogMain(ZOR::LogType type, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogMain(ZOR::LogType type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ZOR::LogFuncChannel_v(VellMainChannel(), type, 0, format, args);
  va_end(args);
}

// Under its own mutex: the channel's writes are not serialised by the channel.
void LogToSharedMemory(ZorLogChannel_t& channel, ZOR::LogType type, uint32_t flags,
                       const char* text) {
  // Allocated once and never deleted, so a message logged during static destruction still finds a
  // live mutex.
  static ZorMutex* s_mutex = new ZorMutex("vell", "s_logMutex");
  ZorMutexScoped lock(*s_mutex);
  // Non-zero flags pass through as the severity; zero means it is derived from the log type.
  ShmLogWrite(channel, flags ? flags : ShmLogSeverityForLogType(type), text);
}

std::string s_logDevice = "NOX";
bool s_started = false;

void AllocateMemoryLoad(int64_t megabytes) {
  for (uint64_t bytes : VellMemoryLoadBlocks(megabytes)) {
    const bool whole = bytes == kMemoryLoadBlock;
    // Never freed: the load stays for the life of the process.
    void* block = ZORMallocWithTracking(bytes, "memoryLoad", "vell", whole ? 568 : 580);
    const int32_t mb = static_cast<int32_t>(bytes >> 20);
    if (block) {
      // Writing to the block makes the system back it with real pages; an allocation alone may
      // only reserve addresses.
      std::memset(block, 0, bytes);
      if (whole)
        LogMain(ZOR::LOGTYPE_INFO, "Allocated 100 MB for artificial memory load");
      else
        LogMain(ZOR::LOGTYPE_INFO, "Allocated %d MB for artificial memory load", mb);
    } else if (whole) {
      LogMain(ZOR::LOGTYPE_ERR, "Allocating 100 MB for artificial memory load failed");
    } else {
      LogMain(ZOR::LOGTYPE_ERR, "Allocating %d MB for artificial memory load failed", mb);
    }
  }
}

// Attaches the shared-memory log channel; true when it is attached afterwards.
bool AttachSharedMemoryLog() {
  // Success is read from ShmLogIsAttached, and the listener is registered only then, so a failed
  // attempt leaves the listeners as they were.
  ShmLogAttach(nullptr, s_logDevice.c_str());
  if (!ShmLogIsAttached()) return false;
  ZOR::RegisterLogListener(&LogToSharedMemory, 0, true, 0);
  return true;
}

}  // namespace

VellModuleSwitches VellScanModuleSwitches(const std::vector<std::wstring>& arguments) {
  VellModuleSwitches switches;
  // Starts at 1 because argument 0 is the program. Matching is by prefix and case-sensitive, so
  // "/logDebuggerX" also counts as "/logDebugger". When "/memoryLoad=" is given twice, the later
  // value stands.
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::wstring_view argument = arguments[i];
    for (const SwitchRule& rule : kSwitchRules) {
      const std::wstring_view prefix = rule.prefix;
      if (argument.starts_with(prefix)) {
        rule.apply(switches, argument.substr(prefix.size()));
        break;
      }
    }
  }
  return switches;
}

// Splits the load into 100 MB blocks and one last block with the remainder: 250 gives 100, 100 and
// 50, while 200 gives 100, 100 and 0. Zero or a negative number gives no blocks.
std::vector<uint64_t> VellMemoryLoadBlocks(int64_t megabytes) {
  std::vector<uint64_t> blocks;
  if (megabytes <= 0) return blocks;
  uint64_t bytes = static_cast<uint64_t>(megabytes) << 20;
  for (; bytes >= kMemoryLoadBlock; bytes -= kMemoryLoadBlock) blocks.push_back(kMemoryLoadBlock);
  blocks.push_back(bytes);
  return blocks;
}

void VellModuleStartup() {
  if (s_started) return;
  // Set before the work begins, so a call made from within the start-up returns at once.
  s_started = true;
  VellOSInstance();
  ZOR::SetLogMainThreadId();

  const VellModuleSwitches switches = VellScanModuleSwitches(VellGetCommandLineArguments());
  // Must come before AttachSharedMemoryLog, which reads s_logDevice.
  s_logDevice = PlatformWideToNative(switches.logDevice);
  if (switches.logDebugger) ZOR::RegisterLogListener(&LogToDebugger, 0, true, 1);
  // Switched on before AllocateMemoryLoad, so the artificial load is allocated with tracking
  // already enabled.
  if (switches.memoryTracking) ZorEnableMemoryTracking();

  // Attached before the start message so that this and the later lines reach shared memory too. A
  // failed attachment is not reported here and does not stop the start-up.
  if (AttachSharedMemoryLog()) LogMain(ZOR::LOGTYPE_INFO, "Shared memory logger has been attached");
  LogMain(ZOR::LOGTYPE_INFO, "Vell module starting");
  VellOsVersionInfo version;
  GetOsVersionInfo(&version);
  LogMain(ZOR::LOGTYPE_INFO,
          "Windows version %d.%d.%d \"%s\" platform:%d sp:%d.%d suitemask:%d product:%d",
          version.majorVersion, version.minorVersion, version.buildNumber, version.servicePack,
          version.platformId, version.servicePackMajor, version.servicePackMinor, version.suiteMask,
          version.productType);
  AllocateMemoryLoad(switches.memoryLoadMb);
  if (VeClasses) VeClasses->RegisterClasses(VellModuleClassRegistrations());
  VellInitializePaths();
}

// Does nothing before a start-up or on a second call, so the exit callback and a direct call can
// both be in place. The resource caches stop while the classes are still registered. As s_started
// stays true, the module cannot be started again afterwards.
void VellModuleUnload() {
  static bool s_unloaded = false;
  if (!s_started || s_unloaded) return;
  s_unloaded = true;
  VellStopResourceCaches();
  if (VeClasses) VeClasses->UnregisterClasses(VellModuleClassRegistrations());
  LogMain(ZOR::LOGTYPE_INFO, "Vell module terminating");
}

namespace {

PyObject* UnloadAtExit(PyObject*, PyObject*) {
  VellModuleUnload();
  Py_RETURN_NONE;
}

// Static because the function object made from it keeps a pointer to this definition.
PyMethodDef s_unloadAtExit = {"VellModuleUnload", UnloadAtExit, METH_NOARGS,
                              "Unloads the vell module while the interpreter still exists"};

}  // namespace

// Callbacks of atexit run before the interpreter is torn down, while Python calls still work. The
// atexit module holds its own reference to the function, so the local one may go. False means a
// step failed.
bool VellUnloadAtInterpreterExit() {
  PyCpp::Ref atexit = PyCpp::Ref::Steal(PyImport_ImportModule("atexit"));
  PyCpp::Ref unload = PyCpp::Ref::Steal(PyCFunction_New(&s_unloadAtExit, nullptr));
  if (!atexit || !unload) return false;
  return static_cast<bool>(
      PyCpp::Ref::Steal(PyObject_CallMethod(atexit.get(), "register", "O", unload.get())));
}

void VellInitializeSocketLogger() {
  LogMain(ZOR::LOGTYPE_INFO, "Connecting to socket logger");
  if (CreateSocketLogger("127.0.0.1", 3273)) {
    // Registered only once a logger exists, and before the success message, so that message is
    // itself offered to the viewer.
    ZOR::RegisterLogListener(&LogToSocket, 0, true, 0);
    LogMain(ZOR::LOGTYPE_INFO, "Socket logger has been attached");
  } else {
    LogMain(ZOR::LOGTYPE_INFO, "Failed to attach to socket logger");
  }
}

// ---- Module functions of the start-up's unit ---------------------------------------------

namespace {

PyObject* AttachToLogServer() {
  if (CreateSocketLogger("127.0.0.1", 3273)) {
    ZOR::RegisterLogListener(&LogToSocket, 0, true, 0);
    LogMain(ZOR::LOGTYPE_INFO, "Socket logger has been attached");
  } else {
    LogMain(ZOR::LOGTYPE_INFO, "Failed to attach to socket logger");
  }
  // Tried whether or not the socket logger connected. An existing shared-memory attachment is left
  // alone; the outcomes are only logged, and the script gets None in each case.
  if (ShmLogIsAttached())
    LogMain(ZOR::LOGTYPE_INFO, "LogServer can't reattach");
  else if (AttachSharedMemoryLog())
    LogMain(ZOR::LOGTYPE_INFO, "LogServer has been attached");
  else
    LogMain(ZOR::LOGTYPE_INFO, "Failed to attach to LogServer");
  Py_RETURN_NONE;
}

PyObject* PyAttachToLogServer(PyObject*, PyObject* args) {
  if (!VellCheckArgumentCountOf(PyTuple_GET_SIZE(args), 0, 0)) return nullptr;
  return AttachToLogServer();
}

PyObject* GetChangelist(PyObject*, PyObject*) {
  return PyUnicode_FromString("1583932");
}

PyObject* GetBranch(PyObject*, PyObject*) {
  return PyUnicode_FromString("2019-QUARM");
}

PyObject* EnableDebuggerLogging(PyObject*, PyObject* args) {
  int threshold = 0;
  if (!PyArg_ParseTuple(args, "|i", &threshold)) return nullptr;
  // Clamped while still signed: 7 becomes 3 and -2 becomes 0, whereas casting -2 directly would
  // give a huge threshold.
  threshold = std::clamp(threshold, 0, 3);
  ZOR::RegisterLogListener(&LogToDebugger, static_cast<uint32_t>(threshold), true, 1);
  Py_RETURN_NONE;
}

// Built on first use, so the static registration below can take it during loading regardless of
// initialisation order. The reference stays valid after the call.
const Ve::FunctionSignature& NoParameters() {
  static const Ve::FunctionSignature s_signature = [] {
    Ve::FunctionSignature s;
    s.rtype = "None";
    return s;
  }();
  return s_signature;
}

VellRegisterTypedModuleFunction s_attach("AttachToLogServer", PyAttachToLogServer,
                                         "Attaches to the log server", NoParameters());
VellRegisterModuleFunction s_changelist("GetChangelist", GetChangelist,
                                        "Reports the changelist of the vell library");
VellRegisterModuleFunction s_branch("GetBranch", GetBranch,
                                    "Reports the branch of the vell library");
VellRegisterModuleFunction s_debugger(
    "EnableDebuggerLogging", EnableDebuggerLogging,
    "Enables echoing of log to debugger output window\n:param threshold: minimum severity level "
    "required for the message to be output\n:type threshold: Optional[int]\n:rtype: None");

}  // namespace
