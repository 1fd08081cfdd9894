// vell.sysinfo: the machine and the process as scripts see them. The processor and OS
// descriptions are taken once at load; everything else is read when asked for.
#pragma once

#include <cstdint>
#include <string>

#include "VellClass.h"
#include "python/VellPyCall.h"

class VellSysInfoCpu : public IRoot {
  VELL_CLASS(VellSysInfoCpu, IRoot)

 public:
  VellSysInfoCpu();
  int32_t family = 0;
  int32_t revision = 0;
  int32_t logicalCpuCount = 0;
  int32_t bitCount = 32;
  std::string brand;
  std::string identifier;
};

class VellSysInfoOs : public IRoot {
  VELL_CLASS(VellSysInfoOs, IRoot)

 public:
  VellSysInfoOs();
  int32_t platform = 0;
  int32_t majorVersion = 0;
  int32_t minorVersion = 0;
  int32_t buildNumber = 0;
  std::string patch;
  int32_t suite = 0;
};

// A memory snapshot, taken when the object is made.
class VellSysInfoMemory : public IRoot {
  VELL_CLASS(VellSysInfoMemory, IRoot)

 public:
  VellSysInfoMemory();
  int64_t workingSet = 0;
  int64_t pageFile = 0;
  int64_t totalPhysical = 0;
  int64_t availablePhysical = 0;
};

class VellSysInfoTaskTimes : public IRoot {
  VELL_CLASS(VellSysInfoTaskTimes, IRoot)

 public:
  double userTime = 0;
  double systemTime = 0;
};

class VellSysInfo : public IRoot {
  VELL_CLASS(VellSysInfo, IRoot)

 public:
  VellObjectResult GetMemory();
  std::wstring GetUserDocumentsDirectory();
  std::wstring GetSharedApplicationDataDirectory();
  std::wstring GetUserApplicationDataDirectory();
  std::wstring GetSharedFontsDirectory();
  VellObjectResult GetProcessTimes();
  VellObjectResult GetThreadTimes();

  RootNoLockWR<VellSysInfoCpu> cpu;
  RootNoLockWR<VellSysInfoOs> os;
};

// The values of vell.OsPlatform: the description's platform is LINUX here.
enum VellOsPlatform : int32_t { kOsPlatformWindows = 0, kOsPlatformOsx = 1, kOsPlatformLinux = 2 };
enum VellOsSuite : int32_t { kOsSuiteDesktop = 0, kOsSuiteWorkstation = 1, kOsSuiteServer = 2 };
const Ve::VarChooser* VellOsPlatformChoices();
