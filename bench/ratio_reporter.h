// The console reporter of the benchmarks that compare a case with a floor measured in the same
// run: it keeps each case's time per iteration and prints, after the normal report, each case as a
// ratio to its floor, which reads the same on any machine. With --benchmark_repetitions the ratio
// is of the medians. Beside the wall-clock ratio it prints the ratio of CPU times: on a machine
// shared with other work, wall-clock time counts the slices the benchmark waited for a core, which
// fall unevenly on the case and its floor, while CPU time counts only the benchmark's own work.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zorvik::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // A repeated case's median comes after its repetitions and replaces the last of them.
      if (r.run_type == Run::RT_Iteration) {
        times_[r.benchmark_name()] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
      } else if (r.aggregate_name == "median") {
        times_[r.run_name.str()] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios(const std::vector<std::pair<std::string, std::string>>& pairs) const {
    std::printf("\n%-34s %-28s %8s %10s\n", "case", "floor", "ratio", "cpu ratio");
    for (const auto& [subject, floor] : pairs) {
      const auto s = times_.find(subject);
      const auto f = times_.find(floor);
      if (s == times_.end() || f == times_.end() || f->second.real <= 0 || f->second.cpu <= 0) continue;
      std::printf("%-34s %-28s %7.2fx %9.2fx\n", subject.c_str(), floor.c_str(), s->second.real / f->second.real,
                  s->second.cpu / f->second.cpu);
    }
  }

 private:
  struct Times {
    double real;
    double cpu;
  };
  std::map<std::string, Times> times_;
};

}  // namespace zorvik::bench
