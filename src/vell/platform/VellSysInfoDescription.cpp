// The processor and OS descriptions of vell.sysinfo and the enumerations naming their values.
#include <cstdio>
#include <cstring>

#include "PlatformSystemInfo.h"
#include "platform/VellPlatformDetection.h"
#include "platform/VellSysInfo.h"
#include "python/VellModuleRegistry.h"

namespace {

// Builds the processor and OS descriptions in their constructors and binds their fields as script
// members. The processor side mixes figures from the platform layer with raw CPUID leaves; the OS
// side turns a Windows-style version record into platform and suite values. Both choice tables are
// registered as module enums through functions that return them. The fields are filled at
// construction and not refreshed here.
constexpr uint32_t kFlagsWithChoices = 0x201;

// The row with a null name ends the table. Readers get a bare pointer without a count, so it has
// to stay last.
const Ve::VarChooser kOsPlatformChoices[] = {
    {"WINDOWS", kOsPlatformWindows, "Windows"},
    {"OSX", kOsPlatformOsx, "OSX"},
    {"LINUX", kOsPlatformLinux, "Linux"},
    {nullptr, 0, nullptr},
};

const Ve::VarChooser kOsSuiteChoices[] = {
    {"DESKTOP", kOsSuiteDesktop, "Windows Home editions"},
    {"WORKSTATION", kOsSuiteWorkstation, "Windows Pro editions"},
    {"SERVER", kOsSuiteServer, "Windows server editions"},
    {nullptr, 0, nullptr},
};

const Ve::VarChooser* OsSuiteChoices() {
  return kOsSuiteChoices;
}

VellRegisterModuleEnum s_platformEnum("OsPlatform", VellModuleEnum::AsEnumObject,
                                      &VellOsPlatformChoices);
VellRegisterModuleEnum s_suiteEnum("OsSuite", VellModuleEnum::AsEnumObject, &OsSuiteChoices);

// Code 9 is shared by both makers of 64-bit x86 processors, so the CPUID vendor text decides:
// "GenuineIntel" gives Intel64, while "AuthenticAMD" or any other vendor gives AMD64.
const char* ArchitectureName(uint32_t code, const char* vendor) {
  switch (code) {
    case 0:
      return "x86";
    case 5:
      return "ARM";
    case 6:
      return "IA64";
    case 9:
      return std::strstr(vendor, "Intel") ? "Intel64" : "AMD64";
    default:
      return "Unknown";
  }
}

}  // namespace

const Ve::VarChooser* VellOsPlatformChoices() {
  return kOsPlatformChoices;
}

VellSysInfoCpu::VellSysInfoCpu() {
  const PlatformProcessorFacts facts = PlatformReadProcessorFacts();
  family = facts.family;
  revision = facts.revision;
  logicalCpuCount = facts.onlineCount;

  // The highest extended leaf is asked for first, because the result of a leaf the processor lacks
  // means nothing. Bit 29 of edx is the long mode flag, so 64 describes the processor, not how
  // this program was built.
  const uint32_t highestExtended = PlatformCpuid(0x80000000).eax;
  bitCount =
      highestExtended >= 0x80000001 && (PlatformCpuid(0x80000001).edx & (1u << 29)) ? 64 : 32;

  // The brand as the processor gives it, spaces included.
  char brandText[64] = {};
  // Three leaves of 16 bytes land at offsets 0, 16 and 32. The 48 bytes leave the zeroed tail of
  // the buffer as terminator; without these leaves the brand stays empty.
  if (highestExtended >= 0x80000004)
    for (uint32_t i = 0; i < 3; ++i) {
      const PlatformCpuidResult r = PlatformCpuid(0x80000002 + i);
      const uint32_t words[] = {r.eax, r.ebx, r.ecx, r.edx};
      std::memcpy(brandText + 16 * i, words, 16);
    }
  brand = brandText;

  const PlatformCpuidResult leaf0 = PlatformCpuid(0);
  char vendor[16] = {};
  // The vendor text comes in the order ebx, edx, ecx: "Genu", "ineI", "ntel". The last four zero
  // bytes terminate it.
  std::memcpy(vendor, &leaf0.ebx, 4);
  std::memcpy(vendor + 4, &leaf0.edx, 4);
  std::memcpy(vendor + 8, &leaf0.ecx, 4);
  uint32_t model = 0, stepping = 0;
  if (leaf0.eax > 0) {
    // The base fields alone: the extended model and family are not part of the identifier.
    const uint32_t signature = PlatformCpuid(1).eax;
    // A signature of 0x906EA gives model 14 and stepping 10.
    model = (signature >> 4) & 0xF;
    stepping = signature & 0xF;
  }
  char text[128];
  std::snprintf(text, sizeof text, "%s Family %i Model %i Stepping %i, %s",
                ArchitectureName(facts.architecture, vendor), family, static_cast<int>(model),
                static_cast<int>(stepping), vendor);
  identifier = text;
}

VellSysInfoOs::VellSysInfoOs() {
  platform = kOsPlatformLinux;
  VellOsVersionInfo version;
  GetOsVersionInfo(&version);
  majorVersion = static_cast<int32_t>(version.majorVersion);
  minorVersion = static_cast<int32_t>(version.minorVersion);
  buildNumber = static_cast<int32_t>(version.buildNumber);
  patch = version.servicePack;
  // The product type is tested first, so a server stays a server whatever its suite mask. With
  // product type 1, a mask of 0x0200 gives DESKTOP and a mask of 0 gives WORKSTATION.
  if (version.productType > 1)
    suite = kOsSuiteServer;
  else
    suite = (version.suiteMask & 0x0200) ? kOsSuiteDesktop : kOsSuiteWorkstation;
}

VELL_DEFINE_CLASS(VellSysInfoCpu, "vell", "VellSysInfoCpu", "") {
  using Ve::EditRead;
  c.Member("family", &VellSysInfoCpu::family, EditRead, "CPU family as an integer; pretty useless");
  c.Member("revision", &VellSysInfoCpu::revision, EditRead,
           "CPU revision as an integer; pretty useless");
  c.Member("logicalCpuCount", &VellSysInfoCpu::logicalCpuCount, EditRead,
           "Number of logical CPUs (cores)");
  c.Member("bitCount", &VellSysInfoCpu::bitCount, EditRead, "64 or 32");
  c.Member("identifier", &VellSysInfoCpu::identifier, EditRead, "CPU identifier string");
  c.Member("brand", &VellSysInfoCpu::brand, EditRead, "CPU brand name");
}

VELL_DEFINE_CLASS(VellSysInfoOs, "vell", "VellSysInfoOs", "") {
  using Ve::EditRead;
  c.Member("platform", &VellSysInfoOs::platform, kFlagsWithChoices,
           "Generic OS type as a member of vell.OsPlatform")
      .Choosers(kOsPlatformChoices);
  c.Member("majorVersion", &VellSysInfoOs::majorVersion, EditRead, "OS major version");
  c.Member("minorVersion", &VellSysInfoOs::minorVersion, EditRead, "OS minor version");
  c.Member("buildNumber", &VellSysInfoOs::buildNumber, EditRead, "OS build number");
  c.Member("patch", &VellSysInfoOs::patch, EditRead, "OS patch name");
  c.Member("suite", &VellSysInfoOs::suite, EditRead, "OS suite as a member of vell.OsSuite");
}
