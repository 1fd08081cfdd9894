// What the machine and the process are: processor (cpuid and the kernel's view), kernel
// release, address space, machine id, process start, user folders and CPU times.
#pragma once

#include <cstdint>
#include <string>

struct PlatformCpuidResult {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};
// One cpuid leaf (sub-leaf 0); zeros on processors without the instruction.
PlatformCpuidResult PlatformCpuid(uint32_t leaf);

// The processor as the system describes it: family with the extended family, revision
// (full model << 8 | stepping), the online processors and the architecture code (9: x86-64).
struct PlatformProcessorFacts {
  int32_t family = 0;
  int32_t revision = 0;
  int32_t onlineCount = 0;
  uint32_t architecture = 0;
};
PlatformProcessorFacts PlatformReadProcessorFacts();

// The process's view of memory: page size, the lowest and highest user addresses, and the
// CPUs it may run on (the first 64, as a mask).
struct PlatformAddressSpace {
  uint32_t pageSize = 4096;
  uint64_t minimumAddress = 0;
  uint64_t maximumAddress = 0;
  uint64_t affinityMask = 0;
};
PlatformAddressSpace PlatformReadAddressSpace();

// The kernel's release numbers ("6.1.0-13-amd64" gives 6, 1, 0); false when unreadable.
bool PlatformKernelRelease(uint32_t& major, uint32_t& minor, uint32_t& patch);
// 64 when the kernel's machine is a 64-bit one, else 32.
int32_t PlatformSystemBitCount();

// systemd's machine id as stored, without its line end; empty when absent.
std::string PlatformMachineId();
// When the process started, in 100 ns units since 1601-01-01 UTC; 0 when unreadable.
int64_t PlatformProcessStartTime();
// Now, in the same units.
int64_t PlatformSystemTimeAsFileTime();

// The standard folders (never created): documents, shared data, user data and shared fonts.
enum class PlatformFolder { Documents, SharedData, UserData, SharedFonts };
std::string PlatformFolderPath(PlatformFolder folder);
