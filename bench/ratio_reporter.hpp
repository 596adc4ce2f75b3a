#pragma once

// The console reporter of a benchmark program that also keeps each benchmark's throughput, so
// that the program can print the ratios between them after the table.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace zb::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const auto rate = run.counters.find("bytes_per_second");
      if (run.run_type == Run::RT_Iteration && rate != run.counters.end()) {
        bytes_per_second_[run.run_name.function_name] = rate->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints "ours / base: ratio (target at least T)" when both ran.
  void print_ratio(const std::string& ours, const std::string& base, double target) const {
    const auto a = bytes_per_second_.find(ours);
    const auto b = bytes_per_second_.find(base);
    if (a == bytes_per_second_.end() || b == bytes_per_second_.end()) return;
    std::printf("%s / %s: %.3f (target at least %.2f)\n", ours.c_str(), base.c_str(),
                a->second / b->second, target);
  }

 private:
  std::map<std::string, double> bytes_per_second_;
};

}  // namespace zb::bench
