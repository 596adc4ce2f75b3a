// Connecting two ICE agents over loopback host candidates: from the start of the checks to the
// selected pair on both sides, with the default configuration (median of 100 runs printed,
// target under 50 ms).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "ice_loopback_pair.hpp"
#include "median.hpp"

namespace {

std::vector<double> connect_ms;

void BM_IceConnectOverLoopback(benchmark::State& state) {
  zb::ice::bench::time_loopback_connects(state, connect_ms);
}
BENCHMARK(BM_IceConnectOverLoopback)
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (!connect_ms.empty()) {
    std::printf("ICE connect over loopback, median of %zu: %.2f ms (target under 50 ms)\n",
                connect_ms.size(), zb::bench::median(connect_ms));
  }
  benchmark::Shutdown();
  return 0;
}
