// Loading the newest page of 50 messages from a conversation that holds many received
// messages and 1,000 of the device's own sent ones, at 10,000 and at 100,000 received
// messages. The page should cost the same at both sizes; the ratio is printed at the end,
// next to the cost of opening a connection, which every store operation pays.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zb/store/decryption_batches.hpp"
#include "zb/store/local_account.hpp"
#include "zb/store/message_pages.hpp"
#include "zb/store/outbox.hpp"
#include "zb/store/sync_ingest.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kOwnSent = 1000;
constexpr int kPageSize = 50;
constexpr std::size_t kPageEvents = 1000;  // events per stored sync page and decryption batch

const zb::Uuid kConversation = zb::Uuid::parse("c0000000-0000-4000-8000-000000000001").value();
const zb::Uuid kOwnDevice = zb::Uuid::parse("d0000000-0000-4000-8000-000000000001").value();
const zb::Uuid kPeerDevice = zb::Uuid::parse("d0000000-0000-4000-8000-000000000002").value();

zb::Uuid event_id(std::int64_t n) {
  return zb::Uuid::parse(fmt::format("e0000000-0000-4000-8000-{:012d}", n)).value();
}

zb::Bytes text(std::string_view value) {
  return {value.begin(), value.end()};
}

// One second per sequence from 2026-01-01T00:00:00Z.
zb::wire::DateTime time_of(std::int64_t sequence) {
  const std::int64_t s = sequence;
  return {2026, 1, static_cast<int>(1 + s / 86400), static_cast<int>(s / 3600 % 24),
          static_cast<int>(s / 60 % 60), static_cast<int>(s % 60), 0, 0};
}

// Ends the program when a set-up step fails.
template <class Outcome>
void check(const Outcome& outcome, const char* step) {
  if (!outcome) {
    std::fprintf(stderr, "%s: %s\n", step, outcome.error().to_string().c_str());
    std::exit(1);
  }
}

// A store with `received` decrypted messages from a peer and 1,000 own messages that the
// server acknowledged, spread evenly through the conversation's sequences.
class SeededStore {
 public:
  explicit SeededStore(int received) {
    std::string pattern = (fs::temp_directory_path() / "zb-page-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::exit(1);
    folder_ = pattern;
    auto opened = zb::store::open_local_store(folder_ / "client.sqlite3");
    check(opened, "open store");
    store_ = *opened;
    check(zb::store::save_local_account(store_, {kOwnDevice, kOwnDevice, "bench"}), "account");
    auto lock = zb::store::CryptoStateLock::acquire();
    check(lock, "lock");

    const std::int64_t total = received + kOwnSent;
    const std::int64_t own_every = total / kOwnSent;
    std::vector<zb::store::CachedEvent> page;
    std::vector<zb::store::DecryptedMessage> batch;
    const auto flush = [&] {
      check(zb::store::apply_sync_page(store_, page, "cursor"), "sync page");
      check(zb::store::save_decryption_batch(store_, *lock, batch, text("snapshot")), "batch");
      page.clear();
      batch.clear();
    };
    for (std::int64_t sequence = 1; sequence <= total; ++sequence) {
      const zb::Uuid id = event_id(sequence);
      if (sequence % own_every == 0) {
        send_own(*lock, sequence);
        continue;
      }
      page.push_back({static_cast<std::uint64_t>(sequence), kConversation, kPeerDevice, id,
                      "message.olm.v1", zb::Bytes(160, 0x5a), time_of(sequence)});
      batch.push_back({id, "text", text(fmt::format("received message number {}", sequence))});
      if (page.size() == kPageEvents) flush();
    }
    if (!page.empty()) flush();
  }
  ~SeededStore() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  const zb::store::LocalStore& store() const { return store_; }

 private:
  // Queues an own message and records its acknowledgement at `sequence`.
  void send_own(const zb::store::CryptoStateLock& lock, std::int64_t sequence) {
    const zb::Uuid id = event_id(sequence);
    const zb::Bytes ciphertext(400, 0x6b);
    check(zb::store::enqueue_outbox_event(store_, lock, id, kConversation, "m.olm.v2.outbox",
                                          ciphertext, "text",
                                          text(fmt::format("own message {}", sequence)),
                                          text("snapshot"), sequence * 1000),
          "enqueue");
    check(zb::store::mark_outbox_sent(store_, id,
                                      {static_cast<std::uint64_t>(sequence), kConversation,
                                       kOwnDevice, id, "message.olm.v1", ciphertext,
                                       time_of(sequence)}),
          "mark sent");
  }

  fs::path folder_;
  zb::store::LocalStore store_;
};

const SeededStore& seeded(int received) {
  static std::map<int, std::unique_ptr<SeededStore>> stores;
  auto& slot = stores[received];
  if (!slot) slot = std::make_unique<SeededStore>(received);
  return *slot;
}

void BM_NewestPage(benchmark::State& state) {
  const SeededStore& seed = seeded(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto page = zb::store::load_message_page(seed.store(), kConversation, kOwnDevice, kPageSize);
    if (!page || page->size() != static_cast<std::size_t>(kPageSize)) {
      state.SkipWithError("the page did not load in full");
      return;
    }
    benchmark::DoNotOptimize(page);
  }
}

// The fixed part of every store operation: opening its own connection with its settings and
// preparing one statement, which makes SQLite read the schema.
void BM_OpenConnection(benchmark::State& state) {
  const SeededStore& seed = seeded(10'000);
  for (auto _ : state) {
    auto connection = zb::store::open_store_connection(seed.store());
    if (!connection || !connection->prepare("SELECT 1 FROM local_account")) {
      state.SkipWithError("the connection did not open");
      return;
    }
  }
}

BENCHMARK(BM_NewestPage)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each size's real time per iteration so that the ratio can be printed after the table.
class RealTimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        real_time_ms[run.run_name.args] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> real_time_ms;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RealTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto small = reporter.real_time_ms.find("10000");
  const auto large = reporter.real_time_ms.find("100000");
  if (small != reporter.real_time_ms.end() && large != reporter.real_time_ms.end()) {
    std::printf("newest page of 50: %.3f ms at 10,000 received, %.3f ms at 100,000 (x%.2f)\n",
                small->second, large->second, large->second / small->second);
  }
  benchmark::Shutdown();
  return 0;
}
