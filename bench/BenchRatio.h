// The ratio report every benchmark program prints after its table: each measured run
// against its peer from the same run, as ours / peer of the real time per operation.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct BenchRatio {
  const char* label;  // what is compared, as printed
  const char* ours;   // full run name, e.g. "BM_EntryInc/real_time/threads:8"
  const char* peer;
  const char* target;  // the goal, printed beside the figure ("<= 1.3x"); may be null
};

// " ok" or " MISSED" for a target of the form "<= 1.3x"; nothing for other targets.
inline const char* BenchVerdict(const char* target, double ratio) {
  double limit = 0;
  if (target == nullptr || std::sscanf(target, "<= %lf", &limit) != 1) return "";
  return ratio <= limit ? " ok" : " MISSED";
}

// The console table as usual, keeping the best real time per operation (in ns) of every run
// name: with repetitions, the least disturbed run on a shared machine.
class BenchRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const double ns =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
      auto [it, added] = m_nanoseconds.emplace(run.benchmark_name(), ns);
      if (!added && ns < it->second) it->second = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Best time of a run in ns; 0 when it did not run (filtered out).
  double Nanoseconds(const std::string& name) const {
    const auto it = m_nanoseconds.find(name);
    return it == m_nanoseconds.end() ? 0 : it->second;
  }

  void PrintRatios(const std::vector<BenchRatio>& ratios) const {
    std::printf("\nRatios (ours / peer, best real time per operation):\n");
    for (const BenchRatio& r : ratios) {
      const double a = Nanoseconds(r.ours);
      const double b = Nanoseconds(r.peer);
      if (a <= 0 || b <= 0) continue;
      std::printf("  %-52s %10.2f ns / %10.2f ns = %5.2fx  (%s)%s\n", r.label, a, b, a / b,
                  r.target ? r.target : "reported", BenchVerdict(r.target, a / b));
    }
  }

 private:
  std::map<std::string, double> m_nanoseconds;
};

// main() of a benchmark program: run everything, then print the ratios and any extra lines.
template <class Extra>
int BenchRatioMain(int argc, char** argv, const std::vector<BenchRatio>& ratios, Extra printExtra) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  BenchRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(ratios);
  printExtra(reporter);
  benchmark::Shutdown();
  return 0;
}

inline int BenchRatioMain(int argc, char** argv, const std::vector<BenchRatio>& ratios) {
  return BenchRatioMain(argc, argv, ratios, [](const BenchRatioReporter&) {});
}
