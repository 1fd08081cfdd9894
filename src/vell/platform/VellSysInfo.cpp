// vell.sysinfo: the static system-information object, its properties and methods, and the
// snapshot types it hands out.
#include "platform/VellSysInfo.h"

#include "PlatformFile.h"
#include "PlatformPhysicalMemory.h"
#include "PlatformSystemInfo.h"
#include "PyCpp.h"
#include "ZORMemory.h"
#include "ZorThread.h"
#include "platform/VellPlatformDetection.h"
#include "python/VellModuleRegistry.h"

namespace {

using VellSysInfoObject = RootNoLockWR<VellSysInfo>;
using VellSysInfoMemoryObject = RootRefLockWR<VellSysInfoMemory>;
using VellSysInfoTaskTimesObject = RootRefLockWR<VellSysInfoTaskTimes>;

// Publishes facts about the machine and the process to scripts through one static object, built on
// first use and registered under the name "sysinfo" during static initialisation. Its simple
// properties call the small getter functions, which ask the platform again on each read. Memory
// and time figures come instead as new snapshot objects, filled once when they are made, so a
// script has to call the method again for fresh numbers. A platform query that fails still yields
// a snapshot, with the affected fields left as constructed.
VellSysInfoObject& SysInfo() {
  static VellSysInfoObject s_sysInfo;
  return s_sysInfo;
}

// Calling SysInfo() here builds the object during static initialisation. The module registration
// below receives the address of this pointer, not its value, so the variable itself has to stay in
// place for as long as the registration is used.
IRoot* s_sysInfoRoot = SysInfo().GetRoot();

// This class and the two after it are registered with the null factory: the one instance is the
// static object above, and the CPU and OS records are reached as its members. The two snapshot
// types further down use the registration macro with their wrapper types, and VellNew creates
// their objects.
VellRegisterClass s_sysInfoClass(Ve::ClassRegistration{
    VellSysInfo::ClassType_(), &ClassRegistrarNullFactory, Ve::kRegistrationNoModuleType});
VellRegisterClass s_cpuClass(Ve::ClassRegistration{
    VellSysInfoCpu::ClassType_(), &ClassRegistrarNullFactory, Ve::kRegistrationNoModuleType});
VellRegisterClass s_osClass(Ve::ClassRegistration{
    VellSysInfoOs::ClassType_(), &ClassRegistrarNullFactory, Ve::kRegistrationNoModuleType});
VellRegisterClass s_memoryClass(VELL_CLASS_REGISTRATION(VellSysInfoMemoryObject, 0));
VellRegisterClass s_taskTimesClass(VELL_CLASS_REGISTRATION(VellSysInfoTaskTimesObject, 0));
VellRegisterModuleObject s_object("sysinfo", &s_sysInfoRoot);

// Turns a null text into an empty string. Both Wine texts are null outside Wine, so a script reads
// "" there and needs no test for None.
PyObject* WideOrEmpty(const char* text) {
  return PyCpp::FromUtf8(text ? text : "");
}

// Comes from the pointer size of this build, so 8-byte pointers give 64. It describes the process
// and can differ from systemBitCount, which the platform reports.
PyObject* GetProcessBitCount(PyObject*) {
  return PyLong_FromLong(static_cast<long>(sizeof(void*) * 8));
}
PyObject* GetSystemBitCount(PyObject*) {
  return PyLong_FromLong(PlatformSystemBitCount());
}
PyObject* GetIsTransgaming(PyObject*) {
  return PyBool_FromLong(IsTransgaming());
}
PyObject* GetIsWine(PyObject*) {
  return PyBool_FromLong(Wine::IsWine());
}
PyObject* GetWineVersion(PyObject*) {
  return WideOrEmpty(Wine::GetWineVersion());
}
PyObject* GetWineHostOs(PyObject*) {
  return WideOrEmpty(Wine::GetWineHostOs());
}
PyObject* GetMachineUuid(PyObject*) {
  return PyCpp::FromUtf8(PlatformMachineId());
}
// Needs the 64-bit conversion: a present-day count of 100-nanosecond steps since 1601 is far
// beyond 32 bits.
PyObject* GetProcessStartTime(PyObject*) {
  return PyLong_FromLongLong(PlatformProcessStartTime());
}

// Shared by the process and thread methods, which differ only in the reader they pass. The reader
// fills the kernel time first and the user time second; swapping them would compile without
// complaint, as both are plain 64-bit integers.
VellObjectResult TaskTimes(bool (*read)(int64_t& kernelTime, int64_t& userTime)) {
  VellSysInfoTaskTimesObject* times = VellNew<VellSysInfoTaskTimesObject>();
  // An empty result is the answer when the snapshot cannot be created.
  if (!times) return {};
  int64_t kernelTime = 0, userTime = 0;
  if (read(kernelTime, userTime)) {
    // The readers count in units of 100 nanoseconds, ten million to the second: 25,000,000 becomes
    // 2.5 s.
    times->userTime = static_cast<double>(userTime) / 10'000'000.0;
    times->systemTime = static_cast<double>(kernelTime) / 10'000'000.0;
  }
  return VellObjectResult{times->GetRoot(), {}};
}

std::wstring Folder(PlatformFolder folder) {
  return PlatformNativeToWide(PlatformFolderPath(folder));
}

}  // namespace

// The constructor takes the snapshot itself, so creating the object is all GetMemory has to do.
// The process figures and the machine figures are read separately, and a failure of one read
// leaves the other pair intact.
VellSysInfoMemory::VellSysInfoMemory() {
  uint64_t resident = 0, pagefile = 0;
  if (ZorGetProcessMemoryInfo(resident, pagefile)) {
    // The script fields are signed while the platform counts are unsigned; byte counts of real
    // memory stay far below the signed limit.
    workingSet = static_cast<int64_t>(resident);
    pageFile = static_cast<int64_t>(pagefile);
  }
  PlatformPhysicalMemory machine;
  if (PlatformReadPhysicalMemory(machine)) {
    totalPhysical = static_cast<int64_t>(machine.total);
    availablePhysical = static_cast<int64_t>(machine.available);
  }
}

VellObjectResult VellSysInfo::GetMemory() {
  VellSysInfoMemoryObject* memory = VellNew<VellSysInfoMemoryObject>();
  return memory ? VellObjectResult{memory->GetRoot(), {}} : VellObjectResult{};
}

VellObjectResult VellSysInfo::GetProcessTimes() {
  return TaskTimes(&ZorGetProcessTimes);
}

// The figures are those of the thread that makes the call, so two readings can be subtracted only
// when both were taken on the same thread.
VellObjectResult VellSysInfo::GetThreadTimes() {
  return TaskTimes(&ZorGetThreadTimes);
}

// This and the three methods after it look the folder up on each call through Folder, which
// converts the native path to a wide string; nothing is cached here.
std::wstring VellSysInfo::GetUserDocumentsDirectory() {
  return Folder(PlatformFolder::Documents);
}
std::wstring VellSysInfo::GetSharedApplicationDataDirectory() {
  return Folder(PlatformFolder::SharedData);
}
std::wstring VellSysInfo::GetUserApplicationDataDirectory() {
  return Folder(PlatformFolder::UserData);
}
std::wstring VellSysInfo::GetSharedFontsDirectory() {
  return Folder(PlatformFolder::SharedFonts);
}

// Builds the script-facing description of the class. The type tag of a property has to fit the
// object its getter creates, for example VarInt64 for the process start time and VarStdWString for
// the Wine texts.
VELL_DEFINE_CLASS(VellSysInfo, "vell", "VellSysInfo", "") {
  using Ve::EditRead;
  c.Property("processBitCount", Ve::VarInt, &GetProcessBitCount, nullptr, EditRead,
             "Bit count for current process");
  c.Property("systemBitCount", Ve::VarInt, &GetSystemBitCount, nullptr, EditRead,
             "Bit count for OS");
  c.Member("cpu", &VellSysInfo::cpu, EditRead, "CPU information");
  c.Member("os", &VellSysInfo::os, EditRead, "OS information");
  c.Property("isTransgaming", Ve::VarBool, &GetIsTransgaming, nullptr, EditRead,
             "Is the process running under Cider");
  c.Property("isWine", Ve::VarBool, &GetIsWine, nullptr, EditRead,
             "Is the process running under Wine");
  c.Property("wineVersion", Ve::VarStdWString, &GetWineVersion, nullptr, EditRead,
             "Version number of Wine");
  c.Property("wineHostOs", Ve::VarStdWString, &GetWineHostOs, nullptr, EditRead,
             "Description of the host OS when running under Wine");
  c.Property("machineUuid", Ve::VarStdString, &GetMachineUuid, nullptr, EditRead,
             "UUID of the machine as a string. It has different format on different OSes");
  c.Property("processStartTime", Ve::VarInt64, &GetProcessStartTime, nullptr, EditRead,
             "Process start time as windows FILETIME (number of 100-nanosecond intervals since "
             "January 1, 1601).\nOn OSX it is an approximate value");
  // Each method entry names the same C++ method twice, once for the call and once for the
  // signature. Change both together, or the signature would describe a different method from the
  // one that runs.
  c.Method("GetMemory", VellTypedMethod<&VellSysInfo::GetMemory>,
           "Returns VellSysInfoMemory object with memory status report",
           &VellSignatureOf<&VellSysInfo::GetMemory>());
  c.Method("GetUserDocumentsDirectory", VellTypedMethod<&VellSysInfo::GetUserDocumentsDirectory>,
           "Documents directory path for the current user",
           &VellSignatureOf<&VellSysInfo::GetUserDocumentsDirectory>());
  c.Method("GetSharedApplicationDataDirectory",
           VellTypedMethod<&VellSysInfo::GetSharedApplicationDataDirectory>,
           "Application data directory shared by all users on this machine",
           &VellSignatureOf<&VellSysInfo::GetSharedApplicationDataDirectory>());
  c.Method("GetUserApplicationDataDirectory",
           VellTypedMethod<&VellSysInfo::GetUserApplicationDataDirectory>,
           "Application data directory for the current user",
           &VellSignatureOf<&VellSysInfo::GetUserApplicationDataDirectory>());
  c.Method("GetSharedFontsDirectory", VellTypedMethod<&VellSysInfo::GetSharedFontsDirectory>,
           "Font directory shared by all users on this machine",
           &VellSignatureOf<&VellSysInfo::GetSharedFontsDirectory>());
  c.Method("GetProcessTimes", VellTypedMethod<&VellSysInfo::GetProcessTimes>,
           "Returns VellSysInfoTaskTimes object with timing information on the current process",
           &VellSignatureOf<&VellSysInfo::GetProcessTimes>());
  c.Method("GetThreadTimes", VellTypedMethod<&VellSysInfo::GetThreadTimes>,
           "Returns VellSysInfoTaskTimes object with timing information on the current thread",
           &VellSignatureOf<&VellSysInfo::GetThreadTimes>());
}

// These entries expose the fields the constructor filled, so reading one does not query the
// platform again.
VELL_DEFINE_CLASS(VellSysInfoMemory, "vell", "VellSysInfoMemory", "") {
  using Ve::EditRead;
  c.Member("workingSet", &VellSysInfoMemory::workingSet, EditRead,
           "Process working set size in bytes");
  c.Member("pageFile", &VellSysInfoMemory::pageFile, EditRead, "Process page file usage in bytes");
  c.Member("totalPhysical", &VellSysInfoMemory::totalPhysical, EditRead,
           "Total physical memory machine has in bytes");
  c.Member("availablePhysical", &VellSysInfoMemory::availablePhysical, EditRead,
           "Available physical memory in bytes");
}

// Both fields are in seconds, already converted by TaskTimes.
VELL_DEFINE_CLASS(VellSysInfoTaskTimes, "vell", "VellSysInfoTaskTimes", "") {
  using Ve::EditRead;
  c.Member("userTime", &VellSysInfoTaskTimes::userTime, EditRead,
           "Time spent in user mode in seconds");
  c.Member("systemTime", &VellSysInfoTaskTimes::systemTime, EditRead,
           "Time spent in system (kernel) mode in seconds");
}
