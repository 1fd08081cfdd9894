// `vell.os`: the OS object's class description, its script methods and its registration.
#include "IVellPaths.h"
#include "IVellResMan.h"
#include "PyCpp.h"
#include "python/VellPyErrors.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"
#include "python/VellPythonObject.h"
#include "os/VellOS.h"
#include "os/VellOSScriptMethods.h"

namespace {

// Makes the OS object available to scripts as `vell.os`. A static object registers the class, its
// factory and the address of a root pointer at load time, and VellPublishOSObject fills that
// pointer once the object exists. The class description then ties script names to the object's
// fields and to functions. Methods with plain arguments go through the typed wrappers, while those
// that need their own parsing or error texts are written out here. All of them act on the single
// instance, so a value a script writes is the one the pump reads.
PyObject* PyStacklessMain(PyObject*, PyObject*) {
  return VellOSInstance().StacklessMain();
}

PyObject* PyTerminate(PyObject*, PyObject* args) {
  int32_t code = 0;
  // The bar makes the code optional, so Terminate() with no argument exits with 0. A value that is
  // not an integer raises and the process goes on.
  if (!PyArg_ParseTuple(args, "|i:Terminate", &code)) return nullptr;
  VeOS->Terminate(code);
  // Not reached, since VellOS::Terminate is declared noreturn. It only completes the function for
  // its signature.
  return nullptr;
}

// Stores the argument's truth value in the flag and answers the previous setting.
PyObject* SwapWakeupFlag(bool (VellSleepWake::*swap)(bool), PyObject* args) {
  PyObject* value;
  if (!PyArg_ParseTuple(args, "O", &value)) return nullptr;
  // Takes an object of any type, not just a bool: 0 and an empty list switch the flag off, 1 and a
  // filled list switch it on. The result is negative when the object's own truth test raises, and
  // the flag is then left as it was.
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return PyThunkLeave(nullptr);
  // The swap hands back the old setting, so a script can keep it and restore it later.
  return PyBool_FromLong((VellOSInstance().SleepWake().*swap)(truth != 0));
}

// This method and the next differ only in the member function they pass. Parsing and error
// handling are shared in SwapWakeupFlag.
PyObject* PyTesselIoFastWakeup(PyObject*, PyObject* args) {
  return SwapWakeupFlag(&VellSleepWake::SwapFastWakeup, args);
}

PyObject* PyTesselIoManualWakeup(PyObject*, PyObject* args) {
  return SwapWakeupFlag(&VellSleepWake::SwapManualWakeup, args);
}

// Items converted to wide strings, with the argument-error texts of this method.
PyObject* PySetStartupArgs(PyObject*, PyObject* args) {
  if (!VellCheckArgumentCountOf(PyTuple_GET_SIZE(args), 1, 0)) return nullptr;
  // A borrowed reference, kept alive by the args tuple for the length of the call, so it is not
  // released here.
  PyObject* sequence = PyTuple_GET_ITEM(args, 0);
  // Strings and bytes are sequences too and must be refused by name. Otherwise "/py" would be
  // taken as the three arguments "/", "p" and "y".
  if (!PySequence_Check(sequence) || PyUnicode_Check(sequence) || PyBytes_Check(sequence)) {
    PyErr_Format(PyExc_TypeError,
                 "Could not match argument %i to expected type: sequence expected.", 0);
    return nullptr;
  }
  const Py_ssize_t count = PySequence_Size(sequence);
  // The size is negative when the object's length method raises. That exception is passed on
  // unchanged.
  if (count < 0) return nullptr;
  // Items are gathered here first and handed over only when all of them have converted, so a bad
  // item leaves the earlier start-up arguments in place.
  std::vector<std::wstring> items;
  for (Py_ssize_t i = 0; i < count; ++i) {
    // PySequence_GetItem returns a new reference. The Ref takes it over and releases it on each
    // path out of the loop body.
    PyCpp::Ref item = PyCpp::Ref::Steal(PySequence_GetItem(sequence, i));
    if (!item) return nullptr;
    std::wstring text;
    // The type test comes first, so only str and bytes objects reach the conversion. Both failures
    // give the same TypeError, which replaces an error the conversion may have set. For ["a", 5]
    // the text names item 1 in argument 0.
    if (!(PyUnicode_Check(item.get()) || PyBytes_Check(item.get())) ||
        !VellExtractWString(item.get(), text)) {
      PyErr_Format(PyExc_TypeError, "Could not match item %zi in argument %u to expected type.", i,
                   0u);
      return nullptr;
    }
    items.push_back(std::move(text));
  }
  VeOS->SetStartupArgs(items);
  Py_RETURN_NONE;
}

const Ve::FunctionSignature& SetStartupArgsSignature() {
  // Built once, on the first call, and kept for the life of the process, so the reference returned
  // stays valid. It is written by hand because PySetStartupArgs takes a raw args tuple, from which
  // no parameter types can be derived. The count must equal the number of parameters filled in.
  static const Ve::FunctionSignature s_signature = [] {
    Ve::FunctionSignature s;
    s.rtype = "None";
    s.parameters[0] = "list[basestring]";
    s.count = 1;
    return s;
  }();
  return s_signature;
}

PyObject* GetIsOnMainTasklet(PyObject*) {
  // Without a resource manager the answer is False rather than an error.
  return PyBool_FromLong(VeResMan && VeResMan->IsMainThread());
}

PyObject* PyGetFrameTimeTimeout(PyObject*) {
  return PyLong_FromLong(VellOSInstance().frameTimeTimeout);
}

// A property and not a plain member, because a new value must also restart the watchdog. Writing
// the field alone would change the number that scripts read back but not the running watch.
PyObject* PySetFrameTimeTimeout(PyObject*, PyObject* value) {
  int32_t timeout = 0;
  if (!VellExtractArgumentImpl(value, timeout, 0)) return nullptr;
  VellOSInstance().SetFrameTimeTimeout(timeout);
  Py_RETURN_NONE;
}

// The class's factory answers with the one instance.
bool VellOSFactory(const Ve::IID& iid, void** out) {
  // No new object is made: each request to create the class is a query on the shared instance,
  // which is built here if nothing has used it before.
  return VellOSInstance().QueryInterface(iid, out);
}

// Null until VellPublishOSObject runs. The registration below stores this variable's address, so
// the later assignment is seen through it.
IRoot* s_osRoot = nullptr;

// The constructor runs during static initialisation. It passes on only type data, a function
// pointer and addresses of pointers, so registering does not build the OS object at that early
// point. The registrars are function statics and so outlive the constructor.
struct OsRegistration {
  OsRegistration() {
    static VellRegisterClass s_class(
        Ve::ClassRegistration{VellOS::ClassType_(), &VellOSFactory, Ve::kRegistrationNoModuleType});
    static VellRegisterModuleObject s_object("os", &s_osRoot);
    // The OS object's unit publishes the paths singleton as `vell.paths`.
    static VellRegisterModuleObject s_paths("paths", reinterpret_cast<IRoot**>(&VePaths));
  }
} s_registration;

}  // namespace

// Publishes the OS object for the module's objects list (called once it exists).
void VellPublishOSObject() {
  // Asking for the instance builds it if it does not exist yet, so the pointer is set from a
  // finished object.
  s_osRoot = VellOSInstance().GetRoot();
}

// Member binds a name straight to a field, so a script's write runs no code of this class.
// Property goes through a getter and setter, for values that are computed or need an action on
// change. The quoted names are what scripts use, so changing one breaks its callers even though
// the C++ still builds.
VELL_DEFINE_CLASS(VellOS, "vell", "VellOS", "The OS object: main loop, clocks and frame pump") {
  using Ve::EditPersist;
  using Ve::EditRead;
  using Ve::EditReadWrite;
  c.Interface<IVellOS>();
  c.Member("framesTotal", &VellOS::framesTotal, EditRead, "Total frames rendered");
  c.Member("ioRunsTotal", &VellOS::ioRunsTotal, EditRead, "Total python IO runs");
  c.Member("fps", &VellOS::fps, EditRead | EditPersist, "Frames per sec.");
  // Handed to the frame-rate ring on every frame, so a new value counts from the next recorded
  // frame.
  c.Member("fpsRefreshRate", &VellOS::fpsRefreshRate, EditReadWrite, "Time between recalc of fps.");
  c.Member("lockFramerate", &VellOS::lockFramerate, EditReadWrite, "FPS lock value.");
  c.Member("minSimDilation", &VellOS::minSimDilation, EditReadWrite,
           "The minimum dilation factor allowed.  For instance, setting this to .25 will allow "
           "the sim clock to run at quarter-time and no slower.  Useless unless "
           "EnableSimDilation has been called.");
  c.Member("maxSimDilation", &VellOS::maxSimDilation, EditReadWrite,
           "The maximum dilation factor allowed.  For instance, setting this to 4 will allow "
           "the sim clock to run at quadruple time but no faster.  The default of 1 is almost "
           "surely what you want here.  Useless unless EnableSimDilation has been called.");
  c.Member("simDilation", &VellOS::simDilation, EditRead, "The current sim time dilation factor.");
  c.Member("desiredSimDilation", &VellOS::desiredSimDilation, EditRead,
           "The current desired sim time dilation factor, for use in interface and the like.");
  // These four go to the dilation master's tick on each pump together with the minimum and maximum
  // factors, so no restart is needed after a change.
  c.Member("dilationOverloadThreshold", &VellOS::dilationOverloadThreshold, EditReadWrite);
  c.Member("dilationUnderloadThreshold", &VellOS::dilationUnderloadThreshold, EditReadWrite);
  c.Member("dilationOverloadAdjustment", &VellOS::dilationOverloadAdjustment, EditReadWrite);
  c.Member("dilationUnderloadAdjustment", &VellOS::dilationUnderloadAdjustment, EditReadWrite);
  c.Member("slugTimeMinMs", &VellOS::slugTimeMinMs, EditReadWrite, "Minimum slug time, in ms");
  c.Member("slugTimeMaxMs", &VellOS::slugTimeMaxMs, EditReadWrite, "Maximum slug time, in ms");
  // Read on each pump: true, the default, sends the frame to TickVariable, and false sends it to
  // TickCatchup.
  c.Member("useSimpleCatchupLoop", &VellOS::useSimpleCatchupLoop, EditReadWrite,
           "Use the simple one-call-per-pump loop");
  c.Member("useNominalDeltaT", &VellOS::useNominalDeltaT, EditReadWrite,
           "Use a nominal deltaT rather than a measured one");
  c.Member("useSmoothedDeltaT", &VellOS::useSmoothedDeltaT, EditReadWrite,
           "Use the smoothed deltaT rather than the 'raw' one");
  c.Member("nominalDeltaT_sec", &VellOS::nominalDeltaT_sec, EditReadWrite,
           "Specifies the nominal deltaT value");
  c.Member("timeScaler", &VellOS::timeScaler, EditReadWrite,
           "A purely diagnostic scaling value (usually 1.0f)");
  // Passed on by ResetSleepBudget, which runs after the frame's sleep. A value set by Python in
  // one frame is therefore handed over in the next, once that frame has already slept.
  c.Member("sleeptime", &VellOS::sleeptime, EditReadWrite | EditPersist,
           "Sleep in ms. for pumping");
  c.Member("overridefg", &VellOS::overridefg, EditReadWrite | EditPersist,
           "Override foreground mode");
  // Above 0, the heap is checked at the top and bottom of each pump and the tickers get their
  // debug flag. At 0 or below, both checks are skipped.
  c.Member("debuglevel", &VellOS::debuglevel, EditReadWrite, "Level of debug checks");
  c.Member("languageID", &VellOS::languageID, EditReadWrite, "Language ID for resource loading");
  c.Member("miniDump", &VellOS::miniDump, EditReadWrite, "Have RunHost generate minidumps");
  c.Member("pid", &VellOS::pid, EditRead, "Process ID");
  c.Member("externalTime", &VellOS::externalTime, EditRead, "time spent outside OS");
  c.Member("useRDTSC", &VellOS::useRDTSC, EditReadWrite,
           "use the rdtsc opcode for performance measurements");
  c.Member("frameClock", &VellOS::frameClock, EditReadWrite, "Clock that ticks on frame basis");
  c.Member("advanceTimeInPump", &VellOS::advanceTimeInPump, EditReadWrite,
           "If true (the default) then Pump will advance the time. This can be set to false to "
           "disable\ntime advancement - used by butter smooth rendering where fixed time steps "
           "are used and time\nis set explicitly with SetTime.");
  c.Property("frameTimeTimeout", Ve::VarInt, &PyGetFrameTimeTimeout, &PySetFrameTimeTimeout,
             EditReadWrite,
             "Time out value, in milliseconds, for frame time. If frame time exceeds the given\n"
             "time out value the process is assumed to be hanging and will be treated as a "
             "crash.\nSet this value to 0 to disable hang detection altogether.");
  c.Member("timeSyncAdjust", &VellOS::timeSyncAdjust, EditReadWrite,
           "Our current time sync nudge, used to maintain the sync over time");
  c.Member("timeSyncAdjustFactor", &VellOS::timeSyncAdjustFactor, EditReadWrite,
           "What factor of the frametime we're allowed to shift in order to maintain time sync");
  // The null setter goes with EditRead: scripts can read this value but not assign it.
  c.Property("isOnMainTasklet", Ve::VarBool, &GetIsOnMainTasklet, nullptr, EditRead,
             "Returns true if the code is run on the main tasklet, false otherwise");

  c.Method("EnableSimDilation", VellPyEnableSimDilation, kVellEnableSimDilationDoc);
  c.Method("RegisterClientIDForSimTimeUpdates", VellPyRegisterClientIDForSimTimeUpdates,
           kVellRegisterClientIDDoc);
  c.Method("UnregisterClientIDForSimTimeUpdates", VellPyUnregisterClientIDForSimTimeUpdates,
           kVellUnregisterClientIDDoc);
  c.Method("TesselIoFastWakeup", PyTesselIoFastWakeup,
           "When True, wakeup vell as fast as possible from TesselIo\n:param wakeup: turn fast "
           "wake up on/off (evaluated as bool)\n:type wakeup: bool\n:returns: previous fast wake "
           "up state\n:rtype: bool");
  c.Method("TesselIoManualWakeup", PyTesselIoManualWakeup,
           "When True, cause a manual 'tick' of TesselIO (for it to wake up tasklets) whenever "
           "Vell wakes up.\n:param manual: turn manual wake up on/off (evaluated as bool)\n:type "
           "manual: bool\n:returns: previous manual wake up state\n:rtype: bool");
  VellOSAddTimeMethods(c);
  VellOSAddSystemMethods(c);
  // Called from a script that the pump itself is running, this does not start a second frame,
  // because PumpOS returns early while one is under way.
  c.Method("Pump", VellTypedMethod<&VellOS::PumpOS>, "Pump up the volume",
           &VellSignatureOf<&VellOS::PumpOS>());
  c.Method("Terminate", PyTerminate,
           "Terminates the process forcefully.\n:param retCode: integer value returned as the "
           "process return code. Default is 0.:type retCode: Optional[int]\n:rtype: None");
  // VellOS::Run looks this method up by the same string, so the two names must change together.
  c.Method("StacklessMain", PyStacklessMain, nullptr);
  VellOSAddProcessListMethod(c);
  c.Method("GetStartupArgs", VellTypedMethod<&VellOS::GetStartupArgs>,
           "Returns a list of startup arguments", &VellSignatureOf<&VellOS::GetStartupArgs>());
  c.Method("SetStartupArgs", PySetStartupArgs,
           "Sets the startup arguments\n:param args: list of startup arguments",
           &SetStartupArgsSignature());
  c.Method("HasStartupArg", VellTypedMethod<&VellOS::HasStartupArg>,
           "Returns true if the given argument is present on the command line\n:param arg: "
           "argument",
           &VellSignatureOf<&VellOS::HasStartupArg>());
  c.Method("GetStartupArgValue", VellTypedMethod<&VellOS::GetStartupArgValue>,
           "Gets the value associated with the given argument, if present on the command line.If "
           "the argument is not present, the return value is an empty string.\n:param arg: "
           "argument key",
           &VellSignatureOf<&VellOS::GetStartupArgValue>());
  VellOSAddMessageBoxMethod(c);
}
