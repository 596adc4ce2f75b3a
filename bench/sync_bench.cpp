// A fresh device catching up: 10,000 texts wait in its stream on a real devserver, and its sync
// thread pulls, decrypts and stores them all. Prints the events per second from the thread's
// start until the last one is stored, and the peak memory above the resident size before it.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "bench_support.hpp"
#include "e2e/e2e_accounts.hpp"
#include "zb/base/clock.hpp"
#include "zb/sync/sync_thread.hpp"
#include "zb/sync/upload_pass.hpp"

namespace {

constexpr int kEvents = 10'000;
const std::string kText = "A short text message of about the length people type, in one line.";

// Posts go nowhere: the benchmark reads the store. Every end-of-pass post is accepted.
class IgnoredPosts final : public zb::sync::SyncPosts {
 public:
  bool sync_result(std::string, bool) override { return true; }
  void sync_offline(std::string status) override {
    std::fprintf(stderr, "offline: %s\n", status.c_str());
  }
  void sync_followup(std::string) override {}
  void e2ee_activated() override {}
  void e2ee_init_failed() override { std::fprintf(stderr, "E2EE set-up failed\n"); }
  void trust_unavailable() override { std::fprintf(stderr, "trust unavailable\n"); }
};

class NoNotifications final : public zb::sync::Notifier {
 public:
  void show_toast(zb::sync::Toast) override {}
  void play_sound(std::string_view) override {}
};

// The received events stored decrypted.
constexpr const char* kDecryptedEvents =
    "SELECT count(*) FROM cached_events JOIN decrypted_messages USING (client_event_id)";

void BM_FreshDeviceSyncsTenThousandTexts(benchmark::State& state) {
  zb::SeededRandom random(6);
  auto chat = zb::e2e::start_direct_chat(random);
  if (!chat) return state.SkipWithError(chat.error().to_string().c_str());
  if (auto queued =
          zb::bench::queue_texts(chat->alice, chat->conversation, 0xe0000000, kEvents, kText);
      !queued) {
    return state.SkipWithError(queued.error().to_string().c_str());
  }
  if (auto drained = zb::bench::drain_queued_texts(chat->alice, kEvents); !drained) {
    return state.SkipWithError(drained.error().to_string().c_str());
  }

  IgnoredPosts posts;
  NoNotifications notifier;
  zb::sync::PendingUploads uploads;
  zb::SystemRandom system_random;
  const zb::e2e::E2eAccount& bob = chat->bob;
  bool complete = false;
  double seconds = 0;
  std::uint64_t peak = 0;
  for (auto _ : state) {
    peak = zb::bench::peak_above_baseline([&] {
      const auto start = std::chrono::steady_clock::now();
      zb::sync::SyncThread thread(
          zb::sync::SyncInputs{bob.access_token, bob.store,
                               std::make_shared<std::atomic<bool>>(true), bob.device_id,
                               bob.state_key},
          zb::sync::SyncServices{bob.origin, *bob.credentials, zb::SystemClock::instance(),
                                 zb::steady_sleep, posts, notifier, uploads, system_random});
      while (!thread.finished()) {
        if (zb::bench::query_number(bob.store.path, kDecryptedEvents) >= kEvents) {
          complete = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      thread.stop();
    });
  }
  if (!complete) return state.SkipWithError("the sync thread ended before every event was stored");
  state.counters["events_per_second"] = kEvents / seconds;
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  std::printf(
      "%d texts synced into a fresh device in %.1f s: %.0f events/s, peak memory above "
      "baseline %.1f MiB\n",
      kEvents, seconds, kEvents / seconds, static_cast<double>(peak) / (1024.0 * 1024.0));
}

}  // namespace

BENCHMARK(BM_FreshDeviceSyncsTenThousandTexts)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK_MAIN();
