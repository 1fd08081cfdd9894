/*
 * Gathers facts about the machine and the running process from cpuid, sysconf, uname, small /proc
 * and /etc files and the environment, and returns them as plain values. The queries share no
 * mutable state, so they need no order of calls and read their source again each time. A source
 * that cannot be read shows up as a default, such as an empty string, 0 or false. Folder paths are
 * worked out as text, without checking that the folders exist.
 */
#include "PlatformSystemInfo.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "PlatformProcFile.h"

namespace {

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochIn1601 = 116'444'736'000'000'000;

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string HomeFolder() {
  return Environment("HOME");
}

// A lone "/" is kept, so the root folder does not turn into an empty path.
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The entries of a colon-separated list, or of its default when it is unset or empty.
std::string_view FirstOrLast(std::string_view list, bool last) {
  // The result is a view into the caller's string, which must outlive it. For "/a:/b:" the first
  // entry is "/a" and the last is "/b", since trailing colons are dropped before the search.
  size_t start = 0, end = list.size();
  if (last) {
    while (!list.empty() && list.back() == ':') list.remove_suffix(1);
    const size_t colon = list.rfind(':');
    start = colon == std::string_view::npos ? 0 : colon + 1;
    end = list.size();
  } else {
    // Without a colon find gives npos, which the size caps, so a single entry comes back whole.
    end = std::min(list.find(':'), list.size());
  }
  return list.substr(start, end - start);
}

std::string DataDirs() {
  std::string dirs = Environment("XDG_DATA_DIRS");
  return dirs.empty() ? "/usr/local/share/:/usr/share/" : dirs;
}

// XDG_DOCUMENTS_DIR of user-dirs.dirs ("$HOME/..." or an absolute path), else ~/Documents.
std::string DocumentsFolder() {
  std::string config = Environment("XDG_CONFIG_HOME");
  if (config.empty()) config = HomeFolder() + "/.config";
  std::string text;
  if (PlatformReadSmallFile((config + "/user-dirs.dirs").c_str(), text, 64 * 1024)) {
    const std::string_view key = "XDG_DOCUMENTS_DIR=\"";
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find('\n', at), text.size());
      std::string_view line(text.data() + at, end - at);
      // On the last line this passes the text's size and ends the loop.
      at = end + 1;
      if (line.substr(0, key.size()) != key) continue;
      line.remove_prefix(key.size());
      const size_t quote = line.find('"');
      if (quote == std::string_view::npos) continue;
      line = line.substr(0, quote);
      // With HOME=/home/a, "$HOME/Docs/" becomes "/home/a/Docs". A value that is neither of this
      // form nor absolute is passed over and the search goes on.
      if (line.substr(0, 5) == "$HOME")
        return WithoutTrailingSlashes(HomeFolder() + std::string(line.substr(5)));
      if (!line.empty() && line[0] == '/') return WithoutTrailingSlashes(std::string(line));
    }
  }
  return HomeFolder() + "/Documents";
}

}  // namespace

PlatformCpuidResult PlatformCpuid(uint32_t leaf) {
  PlatformCpuidResult r;
#if defined(__x86_64__) || defined(__i386__)
  __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
#else
  (void)leaf;
#endif
  return r;
}

PlatformProcessorFacts PlatformReadProcessorFacts() {
  PlatformProcessorFacts facts;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  facts.onlineCount = online > 0 ? static_cast<int32_t>(online) : 1;
#if defined(__x86_64__)
  facts.architecture = 9;
#elif defined(__i386__)
  facts.architecture = 0;
#elif defined(__aarch64__)
  facts.architecture = 12;
#else
  facts.architecture = 0xFFFF;
#endif
  // Leaf 0 reports the highest leaf. The zeros given on processors without cpuid fail this test
  // too, so family and revision stay 0.
  if (PlatformCpuid(0).eax >= 1) {
    const uint32_t signature = PlatformCpuid(1).eax;
    // Signature 0x906EA has base family 6, model 0xE, stepping 0xA and extended model 9: the full
    // model is 0x9E and the revision 0x9E0A. The extended family counts only when the base family
    // is 0xF.
    const uint32_t baseFamily = (signature >> 8) & 0xF;
    const uint32_t stepping = signature & 0xF;
    uint32_t model = (signature >> 4) & 0xF;
    uint32_t family = baseFamily;
    if (baseFamily == 0xF) family += (signature >> 20) & 0xFF;
    if (baseFamily == 0x6 || baseFamily == 0xF) model |= ((signature >> 16) & 0xF) << 4;
    facts.family = static_cast<int32_t>(family);
    facts.revision = static_cast<int32_t>((model << 8) | stepping);
  }
  return facts;
}

PlatformAddressSpace PlatformReadAddressSpace() {
  PlatformAddressSpace space;
  const long page = sysconf(_SC_PAGESIZE);
  // Must come before maximumAddress, which is derived from it: 4096-byte pages give
  // 0x7FFFFFFFEFFF.
  if (page > 0) space.pageSize = static_cast<uint32_t>(page);
  std::string text;
  uint64_t minimum = 0;
  if (PlatformReadSmallFile("/proc/sys/vm/mmap_min_addr", text, 64) &&
      std::from_chars(text.data(), text.data() + text.size(), minimum).ec == std::errc())
    space.minimumAddress = minimum;
  // x86-64's user space ends below 2^47, the last page kept as a guard.
  space.maximumAddress = (uint64_t{1} << 47) - space.pageSize - 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread; if the call fails the mask stays 0.
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int cpu = 0; cpu < 64; ++cpu)
      if (CPU_ISSET(cpu, &set)) space.affinityMask |= uint64_t{1} << cpu;
  return space;
}

bool PlatformKernelRelease(uint32_t& major, uint32_t& minor, uint32_t& patch) {
  utsname name;
  if (uname(&name) != 0) return false;
  uint32_t* parts[] = {&major, &minor, &patch};
  const char* p = name.release;
  const char* end = p + std::strlen(p);
  for (int i = 0; i < 3; ++i) {
    *parts[i] = 0;
    const auto [next, error] = std::from_chars(p, end, *parts[i]);
    // A missing first number is a failure; a missing later one is accepted.
    if (error != std::errc()) return i > 0;
    p = next;
    if (p < end && *p == '.')
      ++p;
    else if (i < 2)
      return true;
  }
  return true;
}

// Looks for "64" in the machine name: "x86_64" and "aarch64" give 64, "i686" gives 32. If uname
// fails the answer is 64.
int32_t PlatformSystemBitCount() {
  utsname name;
  if (uname(&name) != 0) return 64;
  return std::strstr(name.machine, "64") ? 64 : 32;
}

std::string PlatformMachineId() {
  std::string id;
  if (!PlatformReadSmallFile("/etc/machine-id", id, 256)) return "";
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

// Adds the process's start, in clock ticks since boot, to the boot time from /proc/stat, which is
// in whole seconds.
int64_t PlatformProcessStartTime() {
  std::string stat, system;
  if (!PlatformReadSmallFile("/proc/self/stat", stat, 4096) ||
      !PlatformReadSmallFile("/proc/stat", system))
    return 0;
  uint64_t bootSeconds = 0;
  // The newline ties the match to the start of a line; the + 1 below steps over it.
  const size_t btime = system.find("\nbtime ");
  if (btime == std::string::npos ||
      !PlatformFindLineNumber(std::string_view(system).substr(btime + 1), "btime", bootSeconds))
    return 0;
  // Field 22, counted after the command name's closing parenthesis (field 2).
  const size_t close = stat.rfind(')');
  // The search ran from the back because the command name may itself hold spaces and parentheses.
  if (close == std::string::npos) return 0;
  const char* p = stat.data() + close + 1;
  const char* end = stat.data() + stat.size();
  // Skips fields 3 to 21, leaving p just before field 22.
  for (int field = 3; field < 22; ++field) {
    while (p < end && *p == ' ') ++p;
    while (p < end && *p != ' ') ++p;
  }
  while (p < end && *p == ' ') ++p;
  uint64_t ticks = 0;
  if (std::from_chars(p, end, ticks).ec != std::errc()) return 0;
  const long perSecond = sysconf(_SC_CLK_TCK);
  if (perSecond <= 0) return 0;
  // At 100 ticks per second, 12345 ticks become 1,234,500,000 units, or 123.45 s. Multiplying
  // first keeps the fraction of a second.
  const int64_t sinceBoot = static_cast<int64_t>(ticks) * 10'000'000 / perSecond;
  return kUnixEpochIn1601 + static_cast<int64_t>(bootSeconds) * 10'000'000 + sinceBoot;
}

int64_t PlatformSystemTimeAsFileTime() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return kUnixEpochIn1601 + now.tv_sec * 10'000'000 + now.tv_nsec / 100;
}

std::string PlatformFolderPath(PlatformFolder folder) {
  switch (folder) {
    case PlatformFolder::Documents:
      return DocumentsFolder();
    case PlatformFolder::SharedData:
      // The view points into the temporary list, which lives until the end of this statement, so
      // the entry is copied into a string here.
      return WithoutTrailingSlashes(std::string(FirstOrLast(DataDirs(), false)));
    case PlatformFolder::UserData: {
      const std::string home = Environment("XDG_DATA_HOME");
      return WithoutTrailingSlashes(home.empty() ? HomeFolder() + "/.local/share" : home);
    }
    case PlatformFolder::SharedFonts:
      // The default list gives "/usr/share/fonts"; slashes are trimmed before the suffix to avoid
      // a double one.
      return WithoutTrailingSlashes(std::string(FirstOrLast(DataDirs(), true))) + "/fonts";
  }
  return "";
}
