// Calls between two devices on the program's call engine, through the devserver and a coturn
// on loopback, with the WAV-file sound doubles paced in real time: the set-up from the caller's
// call task to `call_connected` on both sides (the offer carried to the callee by its sync
// thread, the answer, ICE and DTLS; median printed), and the mouth-to-ear latency of the
// caller's voice: the onset of a tone in the caller's microphone until the callee's speaker
// sounds it (median printed, target under 200 ms).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "e2e/call_e2e_support.hpp"
#include "median.hpp"
#include "zb/crypto/sealing/call_frame.hpp"

namespace {

using namespace zb::e2e;
using std::chrono::milliseconds;

constexpr int kOnsetsPerCall = 10;

std::unique_ptr<zb::call::testing::LogFolder> log_folder;
std::unique_ptr<CallAccounts> accounts;
std::vector<double> set_up_ms;
std::vector<double> mouth_to_ear_ms;

double ms_since(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// A call placed and answered on loopback host candidates, connected on both sides.
struct ConnectedCall {
  CallDevice caller{440, call_path_settings(CallPath::direct, "", "")};
  CallDevice callee{660, call_path_settings(CallPath::direct, "", "")};

  ConnectedCall() {
    zb::SystemRandom random;
    const auto offer =
        zb::crypto::new_call_offer(accounts->chat(), zb::SystemClock::instance(), random);
    if (!place_and_answer(*accounts, offer, caller, callee)) {
      throw std::runtime_error("the offer never rang: " + caller.outcome());
    }
    if (!wait_until(
            [&] {
              return caller.flags().call_connected.load() && callee.flags().call_connected.load();
            },
            milliseconds(10000))) {
      throw std::runtime_error("no connection: " + caller.outcome() + " / " + callee.outcome());
    }
  }
  ~ConnectedCall() {
    caller.flags().keep_running.store(false);
    if (!caller.join(milliseconds(5000)) || !callee.join(milliseconds(5000))) std::abort();
  }
};

void BM_CallSetUpOnLoopback(benchmark::State& state) {
  for (auto _ : state) {
    const ConnectedCall call;
    const double took = ms_since(call.caller.started_at(), Steady::now());
    set_up_ms.push_back(took);
    state.SetIterationTime(took / 1000);
  }
}
BENCHMARK(BM_CallSetUpOnLoopback)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

void BM_MouthToEarLatency(benchmark::State& state) {
  for (auto _ : state) {
    ConnectedCall call;
    CallSound& mouth = call.caller.sound();
    const CallSound& ear = call.callee.sound();
    for (int onset = 0; onset < kOnsetsPerCall; ++onset) {
      mouth.set_microphone_on(false);
      if (!wait_until([&] { return !call.callee.flags().peer_speaking.load(); },
                      milliseconds(2000))) {
        throw std::runtime_error("the callee never heard the silence");
      }
      std::this_thread::sleep_for(milliseconds(200));
      const Steady::time_point spoken = Steady::now();
      mouth.set_microphone_on(true);
      std::optional<Steady::time_point> heard;
      wait_until(
          [&] {
            heard = ear.first_sound_played_after(spoken);
            return heard.has_value();
          },
          milliseconds(2000));
      if (!heard) throw std::runtime_error("the onset never reached the callee");
      mouth_to_ear_ms.push_back(ms_since(spoken, *heard));
    }
    state.SetIterationTime(mouth_to_ear_ms.back() / 1000);
  }
}
BENCHMARK(BM_MouthToEarLatency)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  log_folder = std::make_unique<zb::call::testing::LogFolder>();
  auto started = CallAccounts::start(true);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().to_string().c_str());
    return 1;
  }
  accounts = std::move(*started);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!set_up_ms.empty()) {
    std::printf(
        "Call set-up, start_call_session to call_connected on both, median of %zu: "
        "%.0f ms\n",
        set_up_ms.size(), zb::bench::median(set_up_ms));
  }
  if (!mouth_to_ear_ms.empty()) {
    std::printf("Mouth-to-ear latency, median of %zu onsets: %.0f ms (target under 200 ms)\n",
                mouth_to_ear_ms.size(), zb::bench::median(mouth_to_ear_ms));
  }
  accounts.reset();
  return 0;
}
