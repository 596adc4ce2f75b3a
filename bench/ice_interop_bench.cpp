// Connect time over loopback host candidates, ours against ours and aioice against aioice in
// the same run: from the start of the checks to a usable connection on both sides (medians of
// 50 runs printed; target: ours faster).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "ice_loopback_pair.hpp"
#include "median.hpp"
#include "support/python_peer.hpp"

namespace {

using zb::bench::median;

constexpr int kRuns = 50;

std::vector<double> ours_ms;

void BM_OursAgainstOurs(benchmark::State& state) {
  zb::ice::bench::time_loopback_connects(state, ours_ms);
}
BENCHMARK(BM_OursAgainstOurs)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);

// aioice's own timings, taken by its script: nothing when it could not run.
std::optional<std::vector<double>> aioice_against_aioice() {
  auto peer = zb::test::PythonPeer::start(ZB_AIOICE_TIMING);
  if (!peer) {
    std::fprintf(stderr, "%s\n", peer.error().cause().c_str());
    return std::nullopt;
  }
  namespace wire = zb::wire;
  if (!(*peer)->send(zb::test::json_object({{"runs", std::uint64_t{kRuns}}}))) return std::nullopt;
  auto timings = (*peer)->receive_type("timings", std::chrono::minutes(2));
  if (!timings) {
    std::fprintf(stderr, "%s\n", timings.error().cause().c_str());
    return std::nullopt;
  }
  std::vector<double> ms;
  if (const wire::Value* list = timings->find("ms")) {
    if (const auto* array = list->get_if<wire::Value::Array>()) {
      for (const wire::Value& one : *array) {
        if (const double* value = one.get_if<double>()) ms.push_back(*value);
      }
    }
  }
  if (ms.empty()) return std::nullopt;
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const auto theirs = aioice_against_aioice();
  if (!ours_ms.empty()) {
    std::printf("ICE connect over loopback, ours against ours, median of %zu: %.2f ms\n",
                ours_ms.size(), median(ours_ms));
  }
  if (theirs) {
    std::printf("ICE connect over loopback, aioice against aioice, median of %zu: %.2f ms\n",
                theirs->size(), median(*theirs));
  }
  if (!ours_ms.empty() && theirs) {
    std::printf("target ours faster: %s\n", median(ours_ms) < median(*theirs) ? "met" : "missed");
  }
  benchmark::Shutdown();
  return ours_ms.empty() || !theirs ? 1 : 0;
}
