// The Python side of the OS object: start-up, the module set-up, shutdown, the frame's
// Python pump and error reporting.
#include "os/VellPyOS.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>

#include "IVellOS.h"
#include "ITaskletTimer.h"
#include "IVellPaths.h"
#include "PlatformFile.h"
#include "PyCpp.h"
#include "PyStacklessHost.h"
#include "ZorLog.h"
#include "ZorStatisticsEntry.h"
#include "diagnostics/TaskletZones.h"
#include "diagnostics/VellDiagnostics.h"
#include "diagnostics/log/VellLogChannel.h"
#include "module/VellModuleTable.h"
#include "os/Synchro.h"
#include "os/VellLogChannels.h"
#include "os/VellOS.h"
#include "os/VellPyOSScriptMethods.h"
#include "os/VellPythonAllocators.h"
#include "platform/VellPlatformServices.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyErrors.h"
#include "python/VellPyCall.h"
#include "python/VellPythonObject.h"

// Startup starts an interpreter only in the host process, then builds the vell module, puts its
// own streams into sys and, last, hooks tasklet switches. From then on PumpPython dispatches I/O,
// ticks the synchro and runs tasklets under the watchdog. Shutdown with stage 1 runs the scripts'
// own shutdown and leaves everything up; another stage releases the module, the hooks and, where
// Startup made it, the interpreter. The static s_live ties this together: the class factory and
// the tasklet timer lookup hand out the instance it points at.
void VellPublishOSObject();

namespace {

ZorLogChannel_t s_pythonLogs("vell", "Python Logs");

// Set just around Py_InitializeFromConfig and read through VellPyOSInitialising.
bool s_initialising = false;
// Not an owning pointer: Startup sets it and the destructor clears it.
VellPyOS* s_live = nullptr;

// The size of -1 tells Python that the module keeps its state in globals, so it cannot be set up
// once per sub-interpreter. The method slot is null because VellRegisterToModule adds the
// functions later. Python keeps a pointer to this struct, so it has to be static.
PyModuleDef s_moduleDef = {
    PyModuleDef_HEAD_INIT,
    "vell",
    "The engine's core runtime: object model, Python binding and services.\n\n"
    "In a plain python3 the log's warnings and errors are echoed to stderr "
    "(\"[W] facility/object:text\"); vell.RemovePlainModeEcho() stops that, and a host "
    "calls VellRemovePlainModeEcho().",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// A null object counts as failure, so callers can pass the result of a creating call straight in.
// The module takes its own reference and the caller keeps the one it had.
bool AddObject(PyObject* module, const char* name, PyObject* object) {
  return object && PyModule_AddObjectRef(module, name, object) == 0;
}

// The folder this library was loaded from: the built modules live beside it.
std::wstring OwnFolder() {
  // dladdr maps an address to the library that contains it; this function's own address therefore
  // finds this library, wherever it was installed.
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&OwnFolder), &info) || !info.dli_fname) return {};
  return std::filesystem::path(info.dli_fname).parent_path().wstring();
}

// Entries without their trailing separators; empty ones are left out.
std::wstring JoinPath(const std::vector<std::wstring>& folders) {
  std::wstring path;
  // Each folder is taken by value because the loop strips it in place. For example "/a/lib/", ""
  // and "/b" give "/a/lib;/b": the separator goes in only once the path has text, so no empty
  // entry arises at the front.
  for (std::wstring folder : folders) {
    while (!folder.empty() && (folder.back() == L'/' || folder.back() == L'\\')) folder.pop_back();
    if (folder.empty()) continue;
    if (!path.empty()) path += L';';
    path += folder;
  }
  return path;
}

// Created on the first call and not deleted, so it stays valid for late callers whatever the order
// of static destruction.
ZorStaticStatisticsEntry& RunnablesLeftOver() {
  static auto* entry = new ZorStaticStatisticsEntry(
      "Vell/Synchro/runnablesLeftOver", false, ZorStatisticsType_t::counterLow,
      "Tasklets that were runnable but not scheduled");
  return *entry;
}

// The class's factory: one live instance per process.
bool VellPyOSFactory(const Ve::IID& iid, void** out) {
  // Once Startup has run, a request for the class yields another interface of the same object, not
  // a second object.
  if (s_live) return static_cast<IVellPyOS*>(s_live)->QueryInterface(iid, out);
  return VellClassFactory<RootRefLockWR<VellPyOS>>(iid, out);
}

VellRegisterClass s_class(Ve::ClassRegistration{VellPyOS::ClassType_(), &VellPyOSFactory,
                                                Ve::kRegistrationNoModuleType});

// All three arguments are optional, and those left out reach CreateTasklet as null. The pointers
// are borrowed from the args tuple, so they are good only for the length of this call.
PyObject* PyCreateTasklet(PyObject* self, PyObject* args) {
  PyObject *first = nullptr, *callArgs = nullptr, *kwargs = nullptr;
  auto* pyos = VellSelf<VellPyOS>(self);
  if (!pyos ||
      !PyArg_ParseTuple(args, "|OO!O!", &first, &PyTuple_Type, &callArgs, &PyDict_Type, &kwargs))
    return nullptr;
  return PyThunkLeave(pyos->CreateTasklet(first, callArgs, kwargs));
}

// The scheduler calls this at each tasklet switch once Startup has installed it. PyOS is tested
// because a switch may come when no OS object is published; 0 tells the scheduler that all went
// well.
int OnSchedule(PyObject* previous, PyObject* next) {
  if (PyOS) PyOS->OnTaskletSwitch(previous, next);
  return 0;
}

// The runtime's block figure, where the host runtime has none of its own.
PyObject* GetPyMalloced(PyObject*, PyObject*) {
  PyCpp::Ref sys = PyCpp::Ref::Steal(PyImport_ImportModule("sys"));
  return sys ? PyObject_CallMethod(sys.get(), "getallocatedblocks", nullptr) : nullptr;
}

// The timed call of ClockThis: the context is left before an error travels on.
PyObject* ClockCall(PyObject* context, PyObject* callable, PyObject* args, PyObject* kwargs) {
  VellTimerContext scope(context);
  return PyObject_Call(callable, args, kwargs);
}

// Everything after the first two arguments goes to the callable: ClockThis("ctx", f, 1, 2, k=3)
// calls f(1, 2, k=3) inside the timer context "ctx". The size is tested first because
// PyTuple_GET_ITEM does no bounds check.
PyObject* ClockThis(PyObject*, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) < 2 || !PyUnicode_Check(PyTuple_GET_ITEM(args, 0)) ||
      !PyCallable_Check(PyTuple_GET_ITEM(args, 1))) {
    PyErr_SetString(PyExc_TypeError,
                    "I want string/unicode as first argument and callable as second");
    return nullptr;
  }
  // With exactly two arguments this is an empty tuple, which PyObject_Call needs; kwargs, by
  // contrast, may be null.
  PyCpp::Ref rest = PyCpp::Ref::Steal(PyTuple_GetSlice(args, 2, PyTuple_GET_SIZE(args)));
  if (!rest) return nullptr;
  return ClockCall(PyTuple_GET_ITEM(args, 0), PyTuple_GET_ITEM(args, 1), rest.get(), kwargs);
}

// The same timed call with the arguments already packed: ("ctx", f, (1, 2), {"k": 3}) also ends as
// f(1, 2, k=3). The tuple is required, the dict is not.
PyObject* ClockThisWithoutTheStars(PyObject*, PyObject* args) {
  PyObject *context, *callable, *callArgs, *kwargs = nullptr;
  if (!PyArg_ParseTuple(args, "OOO!|O!", &context, &callable, &PyTuple_Type, &callArgs,
                        &PyDict_Type, &kwargs))
    return nullptr;
  if (!PyUnicode_Check(context)) {
    PyErr_SetString(PyExc_TypeError, "I want a string/unicode context as first argument");
    return nullptr;
  }
  if (!PyCallable_Check(callable)) {
    PyErr_SetString(PyExc_TypeError, "I want a callable as second argument");
    return nullptr;
  }
  return ClockCall(context, callable, callArgs, kwargs);
}

// Function objects keep a pointer to their entry here, so the table must be static. ClockThis
// takes three parameters, unlike a plain PyCFunction, hence the cast; METH_KEYWORDS is what makes
// Python call it with all three. Both loops over the table stop at the null name.
PyMethodDef s_sysFunctions[] = {
    {"ClockThis", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&ClockThis)),
     METH_VARARGS | METH_KEYWORDS, "ClockThis utility"},
    {"ClockThisWithoutTheStars", &ClockThisWithoutTheStars, METH_VARARGS,
     "ClockThisWithoutTheStars utility"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef s_getPyMalloced = {"getpymalloced", &GetPyMalloced, METH_NOARGS,
                               "Memory blocks the runtime has allocated"};

// Best effort: a function that cannot be added is skipped with its error cleared, so start-up
// neither fails here nor carries a stray pending error into the next step.
void InstallSysFunctions() {
  PyCpp::Ref sysModule = PyCpp::Ref::Steal(PyImport_ImportModule("sys"));
  if (!sysModule) {
    PyErr_Clear();
    return;
  }
  for (PyMethodDef* def = s_sysFunctions; def->ml_name; ++def) {
    PyCpp::Ref function = PyCpp::Ref::Steal(PyCFunction_New(def, nullptr));
    if (!function || PyObject_SetAttrString(sysModule.get(), def->ml_name, function.get()) != 0)
      PyErr_Clear();
  }
  // A runtime that already has a getpymalloced keeps its own.
  if (!PyObject_HasAttrString(sysModule.get(), "getpymalloced")) {
    PyCpp::Ref function = PyCpp::Ref::Steal(PyCFunction_New(&s_getPyMalloced, nullptr));
    if (!function || PyObject_SetAttrString(sysModule.get(), "getpymalloced", function.get()) != 0)
      PyErr_Clear();
  }
}

// Undoes the table's functions only. The getpymalloced in sys may be the runtime's own, so it is
// left alone.
void RemoveSysFunctions() {
  PyCpp::Ref sysModule = PyCpp::Ref::Steal(PyImport_ImportModule("sys"));
  if (!sysModule) {
    PyErr_Clear();
    return;
  }
  for (PyMethodDef* def = s_sysFunctions; def->ml_name; ++def)
    if (PyObject_DelAttrString(sysModule.get(), def->ml_name) != 0) PyErr_Clear();
}

// The ports' streams become sys.stdout, sys.stderr and the log streams; what Python's own
// streams hold is written out first, so nothing is reordered.
bool InstallStreams(VellPyOS& pyos) {
  PyCpp::Ref sysModule = PyCpp::Ref::Steal(PyImport_ImportModule("sys"));
  if (!sysModule) return false;
  // A stream may be missing or None, and its flush may fail. None of that matters for the swap, so
  // the error is cleared on each round.
  for (const char* name : {"stdout", "stderr"}) {
    PyCpp::Ref old = PyCpp::Ref::Steal(PyObject_GetAttrString(sysModule.get(), name));
    PyCpp::Ref flushed =
        old ? PyCpp::Ref::Steal(PyObject_CallMethod(old.get(), "flush", nullptr)) : PyCpp::Ref();
    PyErr_Clear();
  }
  // Each port's object is wrapped for Python and stored under the sys name of that port. A failure
  // stops the loop and fails the start; ports already done stay replaced.
  for (int32_t port = 0; port < kPythonEventsPorts; ++port) {
    pyos.streams[port].port = port;
    PyCpp::Ref stream = PyCpp::Ref::Steal(pyos.WrapObject(pyos.streams[port].GetRoot()));
    if (!stream ||
        PyObject_SetAttrString(sysModule.get(), PythonEventsSysName(port), stream.get()) != 0)
      return false;
  }
  return true;
}

}  // namespace

bool VellPyOSInitialising() {
  return s_initialising;
}

// Null before Startup has succeeded and again after the final Shutdown, so callers have to test
// the result.
ITaskletTimer* VellGetTaskletTimer() {
  return PyOS && s_live && s_live->Started() ? s_live->GetTaskletTimer() : nullptr;
}

VELL_DEFINE_CLASS(VellPyOS, "vell", "VellPyOS", "The Python side of the OS object") {
  using Ve::EditRead;
  using Ve::EditReadWrite;
  c.Interface<IVellPyOS>();
  c.Interface<IPythonEvents>();
  c.Member("exceptionHandler", &VellPyOS::exceptionHandler, EditReadWrite,
           "Global exception handler function");
  c.Member("cpuUsage", &VellPyOS::cpuUsage, EditRead, "CPU usage");
  c.Member("markupZonesInPython", &VellPyOS::markupZonesInPython, EditReadWrite,
           "Mark up zones in Python code?");
  c.Member("performanceUpdateFrequency", &VellPyOS::performanceUpdateFrequency, EditReadWrite,
           "Frequency at which process peformance statistics are updated (100000000=default).");
  c.Member("timesliceWarning", &VellPyOS::timesliceWarning, EditReadWrite,
           "Max. acceptable timeslice in ms. for tasklet (0=disable).");
  c.Member("beNiceSlice", &VellPyOS::beNiceSlice, EditReadWrite,
           "Timeslice in ms. (for BeNice yielding.).");
  c.Member("packaged", &VellPyOS::packaged, EditRead, "Is this a packaged client?");
  c.Member("scatterEvent", &VellPyOS::scatterEvent, Ve::VarScriptCallback, EditReadWrite, "");
  c.Member("sendEvent", &VellPyOS::sendEvent, Ve::VarScriptCallback, EditReadWrite, "");
  c.Member("chainEvent", &VellPyOS::chainEvent, Ve::VarScriptCallback, EditReadWrite, "");
  c.Member("taskletTimer", &VellPyOS::taskletTimer, EditRead, "the timer for tasklet objects");
  c.Member("synchro", &VellPyOS::synchro, EditRead, "");
  c.Member("contextHooks", &VellPyOS::contextHooks, EditRead,
           "callables to be called on context switch");
  c.Member("softspace", &VellPyOS::softspace, EditReadWrite, "");
  VellPyOSAddExitAndEnvironmentMethods(c);
  c.Method("CreateTasklet", PyCreateTasklet,
           "The good ol' uthread.new\n:param func: function\n:type func: callable\n:param args: "
           "function arguments\n:type args: tuple\n:param kwargs: function keyword "
           "arguments\n:type kwargs: dict\n:rtype: stackless.tasklet");
  VellPyOSAddSystemMethods(c);
  c.Method("XUtil_Index", VellPyOSXUtilIndex,
           "Substitute for the index function of the application's database utilities");
  c.Method("XUtil_Filter", VellPyOSXUtilFilter, "Filtering of DBRows");
  VellPyOSAddRunTimeMethods(c);
}

// The tick length in seconds is worked out once here, so that SecondsSinceSwitch needs only a
// multiplication. The ports are numbered as well, so a stream knows its port before InstallStreams
// runs.
VellPyOS::VellPyOS()
    : m_lastSwitchStamp(TaskletTimer::Now()),
      m_stampPeriod(1.0 / static_cast<double>(HiResTime().Frequency())) {
  for (int32_t port = 0; port < kPythonEventsPorts; ++port) streams[port].port = port;
}

VellPyOS::~VellPyOS() {
  // Another instance may have started since; its pointer must survive this one's end.
  if (s_live == this) s_live = nullptr;
  Py_CLEAR(m_contextAttribute);
  Py_CLEAR(m_runTimeAttribute);
  Py_CLEAR(m_taskletClass);
}

PyObject* VellPyOS::WrapObject(IRoot* object) {
  return VellWrapObjectForPython(object);
}

// Calling it again after success does nothing. In the host the interpreter must come up before
// anything below, since all of it uses the Python API; elsewhere the interpreter is already
// running and is only used.
bool VellPyOS::Startup() {
  if (m_started) return true;
  // Set before the runtime comes up, so that a request for the class during the set-up gets this
  // instance.
  s_live = this;
  // Each start begins from these defaults, so values that scripts set during an earlier run do not
  // carry over.
  timesliceWarning = 200;
  beNiceSlice = 15;
  performanceUpdateFrequency = 100'000'000;
  m_lastSampleTime = m_lastThreadCpu = m_lastThreadKernel = 0;
  m_lastProcessCpu = m_lastProcessKernel = 0;
  Py_CLEAR(cpuUsage);
  Py_CLEAR(exceptionHandler);
  // Null selects this object itself as the sink, see SetPythonEventsSink.
  SetPythonEventsSink(nullptr);
  if (VeOS->HasStartupArg(L"telemetryMarkup")) markupZonesInPython = true;

  if (VeOS->IsHostProcess() && !InitializeRuntime()) return false;

  InstallSysFunctions();
  cpuUsage = PyList_New(0);
  contextHooks = PyList_New(0);
  m_contextAttribute = PyUnicode_InternFromString("storedContext");
  m_runTimeAttribute = PyUnicode_InternFromString("runTime");
  if (cpuUsage && contextHooks && m_contextAttribute && m_runTimeAttribute &&
      InitBasicModuleSupport()) {
    // The timer and the stamp start afresh right before the hook goes in, so the first switch is
    // not charged with the time spent on start-up. The hook comes last: a start that fails leaves
    // no callback behind.
    taskletTimer.Reset();
    m_lastSwitchStamp = TaskletTimer::Now();
    PyStackless_SetScheduleFastcallback(&OnSchedule);
    m_started = true;
    return true;
  }
  ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_ERR, 0, "InitBasicModuleSupport() failed");
  // The error has to be reported while the interpreter and its objects still exist, so this comes
  // before the teardown and the finalising.
  PyFlushError(nullptr);
  TearDownModule();
  if (m_ownsRuntime) {
    Py_FinalizeEx();
    m_ownsRuntime = false;
  }
  return false;
}

// Directives are read only in the host, and a single "lib:" line is enough to mark the client as
// packaged. Such lines replace the "lib" search folders, while the "bin" folders are asked for in
// either case.
bool VellPyOS::InitSysIncludePaths(std::wstring& path) {
  std::vector<std::wstring> folders;
  packaged = false;
  if (VeOS->IsHostProcess()) {
    std::vector<std::wstring> directives;
    if (!VerifyInstalledFiles(directives)) return false;
    for (const std::wstring& line : directives) {
      // rfind from position 0 matches only at the start of the line. "lib:/x/code" passes and
      // substr(4) leaves "/x/code"; without VePaths that text is used unresolved.
      if (line.rfind(L"lib:", 0) != 0) continue;
      packaged = true;
      const std::wstring resolved = VePaths ? VePaths->ResolvePath(line.substr(4)) : line.substr(4);
      ZOR::LogFuncChannel(s_pythonLogs, ZOR::LOGTYPE_INFO, 0, "Directive %s : %s",
                          PlatformWideToNative(line).c_str(),
                          PlatformWideToNative(resolved).c_str());
      folders.push_back(resolved);
    }
  }
  if (VePaths) {
    if (folders.empty()) VePaths->GetSearchPathList("lib", folders);
    VePaths->GetSearchPathList("bin", folders);
  }
  path = JoinPath(folders);
  return true;
}

// The host's interpreter: our path first, then Debian's standard library and packages, then the
// built modules; no site, no environment, no bytecode, unbuffered streams, no signal handlers
// of Python's own (the host's quit signals stay in place).
bool VellPyOS::InitializeRuntime() {
  std::wstring ownPath;
  if (!InitSysIncludePaths(ownPath)) {
    ZOR::LogFunc(ZOR::LOGTYPE_ERR, 0, "InitSysIncludePaths() failed");
    return false;
  }
  // Pre-initialised first, so that nothing resets the allocators after the hooks are in, and
  // the hooks go in before the first block the configuration itself allocates.
  PyPreConfig preconfig;
  PyPreConfig_InitPythonConfig(&preconfig);
  preconfig.use_environment = 0;
  preconfig.parse_argv = 0;
  if (PyStatus_Exception(Py_PreInitialize(&preconfig))) {
    ZOR::LogFunc(ZOR::LOGTYPE_ERR, 0, "Py_Initialize() failed");
    return false;
  }
  VellInstallPythonAllocators(VeOS->HasStartupArg(L"pythonUseVirtualAlloc"));
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.site_import = 0;
  config.use_environment = 0;
  config.user_site_directory = 0;
  config.write_bytecode = 0;
  config.buffered_stdio = 0;
  config.install_signal_handlers = 0;
  config.parse_argv = 0;
  // The level is -1 until SetOptimisationLevel is called, and a negative level adds nothing to the
  // configuration's own.
  config.optimization_level += m_optimisationLevel < 0 ? 0 : m_optimisationLevel;
  // Tells Python to take the list below as sys.path instead of computing one, so every folder it
  // needs must be appended here.
  config.module_search_paths_set = 1;
  bool ok = !PyStatus_Exception(PyWideStringList_Append(&config.warnoptions, L"d"));
  std::vector<std::wstring> entries;
  // Splits the joined path again. For "/a;/bc" the first round has end 2 and stores "/a"; the next
  // starts at 3, finds no ';', so min gives the size 6 and "/bc" is stored; start becomes 7 and
  // the loop ends. Without min, npos + 1 would wrap to 0 and the loop would not end.
  for (size_t start = 0; start < ownPath.size();) {
    const size_t end = std::min(ownPath.find(L';', start), ownPath.size());
    entries.push_back(ownPath.substr(start, end - start));
    start = end + 1;
  }
  entries.push_back(VELL_PYTHON_STDLIB);
  entries.push_back(VELL_PYTHON_STDLIB L"/lib-dynload");
  entries.push_back(VELL_PYTHON_DIST_PACKAGES);
  entries.push_back(OwnFolder());
  // After the first failed append the rest are skipped, and ok then keeps the interpreter from
  // being started with a partial path.
  for (const std::wstring& entry : entries)
    ok = ok &&
         !PyStatus_Exception(PyWideStringList_Append(&config.module_search_paths, entry.c_str()));
  s_initialising = true;
  const PyStatus status = ok ? Py_InitializeFromConfig(&config) : PyStatus_NoMemory();
  s_initialising = false;
  // The configuration owns its strings and lists, so it is cleared on success and failure alike.
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status) || !Py_IsInitialized()) {
    if (status.err_msg) std::fprintf(stderr, "%s\n", status.err_msg);
    ZOR::LogFunc(ZOR::LOGTYPE_ERR, 0, "Py_Initialize() failed");
    return false;
  }
  // Set only after success: it makes this object the one that must finalise the interpreter. A
  // host that lent us its own keeps it.
  m_ownsRuntime = true;
  return true;
}

// The order matters: the module object comes first, then the OS object is published, then classes
// and functions are registered, and only then is this object wrapped and added. A false return
// leaves the partly built module to Startup, which tears it down and reports the pending error.
bool VellPyOS::InitBasicModuleSupport() {
  m_module = PyModule_Create(&s_moduleDef);
  if (!m_module) return false;
  if (VeOS->IsHostProcess()) {
    // The scripts' `import vell` finds it here; the module entry does not run a second time.
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_SetItemString(modules, "vell", m_module) != 0) return false;
  }
  VellPublishOSObject();
  if (!VellRegisterToModule(m_module, VellModuleClassRegistrations(), VellModuleMethods(),
                            VellModuleEnums(), VellModuleUnitTestFunctions(),
                            VellInterfaceMethodTables(), VellModuleFunctionSignatures()))
    return false;
  VellRegisterObjectsToModule(m_module, VellModuleObjects());
  VellRegisterExceptionsToModule(m_module, VellModuleExceptions());
  if (!AddObject(m_module, "error", VellGetModuleError()) ||
      !AddObject(m_module, "VellEnum", reinterpret_cast<PyObject*>(VellEnumType())))
    return false;
  PyCpp::Ref pyos = PyCpp::Ref::Steal(WrapObject(GetRawRoot()));
  if (!AddObject(m_module, "pyos", pyos.get())) return false;
  if (!InitPyType() ||
      !AddObject(m_module, "VellWrapper", reinterpret_cast<PyObject*>(VePyTypePtr)))
    return false;
  if (!VellAddLogChannelType(m_module)) return false;
  // The streams are swapped last, so a failure in the steps above is met with Python's own
  // sys.stdout and sys.stderr still in place.
  return VellSetUpModuleEntries(m_module, *this) && InstallStreams(*this);
}

// The member keeps the reference from SynchroNew and the module gets another, so TearDownModule
// can still shut the object down whatever scripts do to the module's attribute. A null from
// SynchroNew fails in AddObject.
bool VellPyOS::InstallSynchro(PyObject* vell) {
  synchro = SynchroNew();
  return AddObject(vell, "synchro", synchro);
}

void VellPyOS::TearDownModule() {
  // Shut down while the module's contents still exist, and before the null test below, because the
  // synchro is held apart from the module.
  if (synchro) {
    SynchroShutdown(synchro);
    Py_CLEAR(synchro);
  }
  if (!m_module) return;
  // Emptying the dict breaks the reference cycles between the module and its contents. None in
  // sys.modules makes a later import of vell raise an error instead of running the module entry
  // again.
  PyDict_Clear(PyModule_GetDict(m_module));
  if (PyObject* modules = PyImport_GetModuleDict())
    if (PyDict_SetItemString(modules, "vell", Py_None) != 0) PyErr_Clear();
  Py_CLEAR(m_module);
}

// The statistics are brought up to date even if Python was not started. Stage 1 leaves m_started
// set, so the later call still does the full release; once that is done, further calls stop at the
// test.
void VellPyOS::Shutdown(int32_t stage) {
  VellGetStatistics()->RequestTelemetryStop();
  VellGetStatistics()->Update();
  if (!m_started) return;
  if (stage == 1) {
    SetLogEchoCallback(0, Py_None);
    PyCpp::Ref vellpy = PyCpp::Ref::Steal(PyImport_ImportModule("vellpy"));
    if (vellpy) {
      ZOR::LogFuncChannel(s_pythonLogs, ZOR::LOGTYPE_INFO, 0, "Running vellpy.Shutdown");
      // The parentheses in "(O)" make the list one single argument. A failed import of vellpy is
      // not reported: the clear further down drops its error.
      PyCpp::Ref result = PyCpp::Ref::Steal(PyObject_CallMethod(
          vellpy.get(), "Shutdown", "(O)", exitProcedures ? exitProcedures : Py_None));
      if (!result) ReportPythonException("VellPyOS::Shutdown::vellpy.Shutdown");
      ZOR::LogFuncChannel(s_pythonLogs, ZOR::LOGTYPE_INFO, 0, "Finished running vellpy.Shutdown");
    }
    Py_CLEAR(exitProcedures);
    PyErr_Clear();
    return;
  }
  directorySpy.StopAll();
  Py_CLEAR(exitProcedures);
  Py_CLEAR(exceptionHandler);
  SetPythonEventsSink(nullptr);
  TearDownModule();
  // Removed before the hook list and the attribute names below are released, because tasklet
  // switches are accounted with them.
  PyStackless_SetScheduleFastcallback(nullptr);
  Py_CLEAR(contextHooks);
  Py_CLEAR(m_contextAttribute);
  Py_CLEAR(m_runTimeAttribute);
  Py_CLEAR(cpuUsage);
  RemoveSysFunctions();
  m_started = false;
  // Only an interpreter we started is finalised; its exit functions end the process.
  if (m_ownsRuntime) {
    m_ownsRuntime = false;
    Py_FinalizeEx();
  }
  // Cleared only after the finalising, so what Python writes on its way out still reaches the
  // sink.
  PythonEventsSetSink(nullptr);
}

// One round: I/O first, then the synchro, then the scheduler, so tasklets made runnable by the
// first two can run in the same round. A failing step has its error reported and the next one
// still runs. The inner blocks end each zone and timer context before the next begins.
int32_t VellPyOS::PumpPython(bool skipSynchro) {
  // An error left over from earlier native code would otherwise be blamed on the first Python call
  // made below.
  if (PyErr_Occurred()) PyFlushError("PumpPython::start");
  {
    tmTaskletZone zone(2, "Vell/StacklessIO");
    VellTimerContext context("PyOS::StacklessIoDispatch");
    PyStacklessIoDispatchEvents("PumpPython");
  }
  {
    tmTaskletZone zone(2, "Vell/synchro");
    VellTimerContext context("PyOS::Synchro Tick");
    if (!skipSynchro && synchro && !SynchroTick(synchro)) PyFlushError("PumpPython::synchro");
  }
  {
    tmTaskletZone zone(2, "Vell/RunWatchdog");
    VellTimerContext context("PyOS::Run Watchdog");
    if (!m_runner.RunWatchdogScaled(m_runner.maximumRunTime)) PyFlushError("PumpPython::Scheduler");
    // The count includes the main tasklet, which is running this code. A count of 4 therefore
    // means 3 tasklets are left over: 3 is recorded and a wakeup with no delay is asked for, so
    // they do not wait for the next event. A count of 1 records 0.
    const int32_t runCount = PyStackless_GetRunCount();
    if (runCount > 1) VeOS->ScheduleWakeup(0);
    RunnablesLeftOver().Set(static_cast<uint32_t>(runCount - 1));
  }
  directorySpy.Poll(*this);
  TakePerformanceSample();
  return 1;
}

void VellPyOS::SetPythonEventsSink(IPythonEvents* sink) {
  PythonEventsSetSink(sink ? sink : static_cast<IPythonEvents*>(this));
}

void VellPyOS::Write(int32_t port, const char* text) {
  // Port 1 is stderr; any other port goes to stdout.
  FILE* stream = port == 1 ? stderr : stdout;
  std::fputs(text, stream);
  // Line by line: a pipe sees each line as it is written.
  if (std::strchr(text, '\n')) std::fflush(stream);
}

PyObject* VellPyOS::ThunkLeave() {
  return PyThunkLeave(nullptr);
}

void VellPyOS::ShiftSimClock(int64_t oldSimTime, int64_t newSimTime) {
  if (synchro) SynchroShiftSimSleepers(synchro, oldSimTime, newSimTime);
}

// Ticks times the tick length: at a frequency of 1,000,000 a difference of 5,000 ticks gives
// 0.005.
double VellPyOS::SecondsSinceSwitch() const {
  return static_cast<double>(TaskletTimer::Now() - m_lastSwitchStamp) * m_stampPeriod;
}

// The main tasklet runs the pump, so blocking it would stall everything, and a tasklet with its
// block trap set gets an error when it tries to block.
bool VellPyOS::CanBlock() {
  PyCpp::Ref current = PyCpp::Ref::Steal(PyStackless_GetCurrent());
  return current && !PyTasklet_IsMain(current.get()) && !PyTasklet_GetBlockTrap(current.get());
}

// False has two meanings: no synchro, with no error set here, or a failed yield, whose Python
// error is left pending for the caller.
bool VellPyOS::Yield() {
  if (!synchro) return false;
  PyCpp::Ref result = PyCpp::Ref::Steal(SynchroYield(synchro));
  return static_cast<bool>(result);
}

void VellPyOS::GetLoadFigures(int32_t* before, int32_t* after, float* last, float* maximum) {
  m_runner.GetLoadFigures(before, after, last, maximum);
}
