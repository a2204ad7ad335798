// The console reporter of the benchmarks that compare a case with a floor measured in the same
// run: it keeps each case's time per iteration and prints, after the normal report, each case as a
// ratio to its floor, which reads the same on any machine.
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
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios(const std::vector<std::pair<std::string, std::string>>& pairs) const {
    std::printf("\n%-34s %-28s %8s\n", "case", "floor", "ratio");
    for (const auto& [subject, floor] : pairs) {
      const auto s = times_.find(subject);
      const auto f = times_.find(floor);
      if (s == times_.end() || f == times_.end() || f->second <= 0) continue;
      std::printf("%-34s %-28s %7.2fx\n", subject.c_str(), floor.c_str(), s->second / f->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace zorvik::bench
