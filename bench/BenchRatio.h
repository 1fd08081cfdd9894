// The ratio report every benchmark program prints after its table: each measured run
// against its peer from the same run, as ours / peer of the real time per operation, and
// its verdict against the target: every line with a target ends with "ok" or "MISSED"
// (scripts/run-benchmarks.sh counts them). Colour only on a terminal (VELL_BENCH_COLOR=1/0
// overrides, for a script that pipes the output on to one).
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

struct BenchRatio {
  const char* label;  // what is compared, as printed
  const char* ours;   // full run name, e.g. "BM_EntryInc/real_time/threads:8"
  // The peer's run name; null: ours measures both itself and reports counters measured_ns,
  // peer_ns (runs that alternate the two on each thread).
  const char* peer;
  // "<= 1.3x" bounds the ratio, "<= 3 ns" our own time per operation; null: reported only.
  const char* target;
};

// A target as written in BenchRatio::target.
struct BenchTarget {
  enum Kind { none, ratio, nanoseconds } kind = none;
  double limit = 0;

  static BenchTarget Parse(const char* text) {
    BenchTarget target;
    char unit[4] = {};
    if (text != nullptr && std::sscanf(text, "<= %lf %3s", &target.limit, unit) == 2) {
      const std::string u = unit;
      target.kind = u == "x" ? ratio : u == "ns" ? nanoseconds : none;
    }
    return target;
  }
};

// Colour codes only on a terminal, unless VELL_BENCH_COLOR says otherwise.
inline bool BenchColour() {
  static const bool s_colour = [] {
    const char* forced = std::getenv("VELL_BENCH_COLOR");
    return forced != nullptr ? forced[0] == '1' : isatty(STDOUT_FILENO) == 1;
  }();
  return s_colour;
}

// "ok" or "MISSED", in colour on a terminal.
inline const char* BenchVerdict(bool met) {
  if (!BenchColour()) return met ? "ok" : "MISSED";
  return met ? "\033[32mok\033[0m" : "\033[31mMISSED\033[0m";
}

// The console table as usual, keeping the best real time per operation (in ns) of every run
// name: with repetitions, the least disturbed run on a shared machine.
class BenchRatioReporter : public benchmark::ConsoleReporter {
 public:
  BenchRatioReporter() : ConsoleReporter(BenchColour() ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const double ns =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
      Keep(run.benchmark_name(), ns);
      for (const char* counter : {"measured_ns", "peer_ns"}) {
        const auto found = run.counters.find(counter);
        if (found != run.counters.end())
          Keep(run.benchmark_name() + "#" + counter, found->second.value);
      }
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
      const std::string ours = r.peer ? r.ours : std::string(r.ours) + "#measured_ns";
      const std::string peer = r.peer ? r.peer : std::string(r.ours) + "#peer_ns";
      const double a = Nanoseconds(ours);
      const double b = Nanoseconds(peer);
      if (a <= 0 || b <= 0) continue;
      const BenchTarget target = BenchTarget::Parse(r.target);
      std::printf("  %-52s %10.2f ns / %10.2f ns = %5.2fx  (%s)", r.label, a, b, a / b,
                  r.target ? r.target : "reported");
      if (target.kind != BenchTarget::none) {
        const double measured = target.kind == BenchTarget::ratio ? a / b : a;
        std::printf("  %s", BenchVerdict(measured <= target.limit));
      }
      std::printf("\n");
    }
  }

 private:
  // The best (least) value seen under a name.
  void Keep(const std::string& name, double value) {
    auto [it, added] = m_nanoseconds.emplace(name, value);
    if (!added && value < it->second) it->second = value;
  }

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
