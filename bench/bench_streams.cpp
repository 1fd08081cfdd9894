// Native stream benchmarks: whole-file reads against std::ifstream reading into a string, and
// the canonical form of a 60-character resource path.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchRatio.h"
#include "IVellClasses.h"
#include "PlatformFile.h"
#include "VellResPath.h"
#include "python/VellModuleRegistry.h"
#include "streams/VellFileStream.h"

namespace {

// Writes the file when its size is first asked for and returns the stored path after that. The
// process id in the name keeps two runs at once from sharing files, and the map's nodes don't
// move, so returned references stay valid as sizes are added.
const std::string& FileOf(size_t bytes) {
  static std::map<size_t, std::string> s_files;
  auto [it, added] = s_files.emplace(bytes, std::string());
  if (added) {
    it->second = (std::filesystem::temp_directory_path() /
                  ("vell-bench-" + std::to_string(getpid()) + "-" + std::to_string(bytes)))
                     .string();
    std::ofstream(it->second, std::ios::binary) << std::string(bytes, 'x');
  }
  return it->second;
}

// The sizes must match the Arg values of the two read benchmarks, or a file is left behind in the
// temporary folder.
void RemoveFiles() {
  for (size_t bytes : {size_t{4} << 10, size_t{1} << 20, size_t{64} << 20})
    std::filesystem::remove(FileOf(bytes));
}

VellFileStream* NewFileStream() {
  // The comma expression turns the registration into an initialiser, so it runs once, before the
  // first instance is made.
  static const bool registered = (VeClasses->RegisterClasses(VellModuleClassRegistrations()), true);
  (void)registered;
  void* out = nullptr;
  // The cast from void* below is valid only because the instance is asked for by VellFileStream's
  // own IID.
  VellCreateInstance(VellFileStream::Clsid(), VellFileStream::IID(), &out);
  return static_cast<VellFileStream*>(out);
}

void BM_ReadEntireFile(benchmark::State& state) {
  // Creating the file and widening its path happen before the loop, so neither is timed.
  const std::wstring path = PlatformNativeToWide(FileOf(static_cast<size_t>(state.range(0))));
  VellFileStream* stream = NewFileStream();
  for (auto _ : state) {
    std::string contents;
    // A non-empty result counts as a failure.
    if (!stream->ReadEntireFile(path, contents).empty()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(contents.data());
  }
  stream->Unlock();
}
BENCHMARK(BM_ReadEntireFile)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20);

void BM_Ifstream(benchmark::State& state) {
  const std::string& path = FileOf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Opening at the end lets tellg give the size; without the seek back to 0 the read would get
    // nothing.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    std::string contents(static_cast<size_t>(file.tellg()), '\0');
    file.seekg(0);
    file.read(contents.data(), static_cast<std::streamsize>(contents.size()));
    benchmark::DoNotOptimize(contents.data());
  }
}
BENCHMARK(BM_Ifstream)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20);

void BM_NormalizeResPath60(benchmark::State& state) {
  const wchar_t* path = L"res:/Graphics/Effects/../Shared/Textures//Smoke_Puff_01.DDS";
  // Declared outside the loop so that its storage can be reused between iterations.
  std::wstring out;
  for (auto _ : state) {
    NormalizeResPath(path, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_NormalizeResPath60);

// Each comparison with the ratio it must stay within.
struct Goal {
  BenchRatio ratio;
  // The number that decides the verdict; the target text inside ratio is only printed, so change
  // both together.
  double limit;
};
// The names carry the Arg value in bytes: 4 << 10 is registered as /4096.
const Goal kGoals[] = {
    {{"ReadEntireFile 4 KiB vs std::ifstream", "BM_ReadEntireFile/4096", "BM_Ifstream/4096",
      "<= 1.0x"},
     1.0},
    {{"ReadEntireFile 1 MiB vs std::ifstream", "BM_ReadEntireFile/1048576", "BM_Ifstream/1048576",
      "<= 1.0x"},
     1.0},
    {{"ReadEntireFile 64 MiB vs std::ifstream", "BM_ReadEntireFile/67108864",
      "BM_Ifstream/67108864", "<= 1.0x"},
     1.0},
};
constexpr double kNormalizeLimitNs = 150;

}  // namespace

int main(int argc, char** argv) {
  std::vector<BenchRatio> ratios;
  for (const Goal& goal : kGoals) ratios.push_back(goal.ratio);
  // Prints a verdict for each goal: 900 ns against 1000 ns gives 0.90x and "ok". A miss is only
  // printed, since the callback returns nothing.
  const int result = BenchRatioMain(argc, argv, ratios, [](const BenchRatioReporter& reporter) {
    std::printf("\nGoals:\n");
    for (const Goal& goal : kGoals) {
      const double ours = reporter.Nanoseconds(goal.ratio.ours);
      const double peer = reporter.Nanoseconds(goal.ratio.peer);
      // Skips a pair without both times, which also avoids dividing by zero.
      if (ours > 0 && peer > 0)
        std::printf("  %-52s %5.2fx  %s\n", goal.ratio.label, ours / peer,
                    ours / peer <= goal.limit ? "ok" : "MISSED");
    }
    const double normalize = reporter.Nanoseconds("BM_NormalizeResPath60");
    if (normalize > 0)
      std::printf("  %-52s %5.1f ns (<= %.0f ns)  %s\n", "NormalizeResPath, 60 characters",
                  normalize, kNormalizeLimitNs, normalize <= kNormalizeLimitNs ? "ok" : "MISSED");
  });
  // Must follow the benchmarks, which read these files.
  RemoveFiles();
  return result;
}
