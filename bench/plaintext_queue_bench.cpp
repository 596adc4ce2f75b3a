// Queueing 10,000 typed messages through the pending plaintext queue and claiming them all
// again, each claimed batch promoted into the outbox before the next claim as the encryption
// pass does (a conversation's later texts wait while its earlier ones are claimed), against
// bare SQLite inserts of the same rows into the same table in one transaction. Each iteration
// starts from a fresh database file. Prints the time ratio at the end.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zb/base/uuid.hpp"
#include "zb/store/crypto_state.hpp"
#include "zb/store/plaintext_queue.hpp"
#include "zb/store/schema.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kRows = 10000;
constexpr std::size_t kPlaintextBytes = 300;  // a short text message in its content record
constexpr std::int64_t kNowMs = 1'765'000'000'000;
// The queue gives each conversation's rows distinct, rising creation times from kNowMs on, and
// a row is due at its creation time; by this time every row is due.
constexpr std::int64_t kClaimMs = kNowMs + kRows;

zb::Uuid id(std::uint32_t tag, int n) {
  return zb::Uuid::parse(fmt::format("{:08x}-0000-4000-8000-{:012d}", tag, n)).value();
}

// Ten conversations, the messages spread over them in turn.
struct Row {
  zb::Uuid client_event_id;
  zb::Uuid conversation_id;
  zb::Bytes plaintext;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> all = [] {
    std::vector<Row> out;
    for (int i = 0; i < kRows; ++i) {
      out.push_back({id(0xe0000000, i), id(0xc0000000, i % 10),
                     zb::Bytes(kPlaintextBytes, static_cast<std::uint8_t>(i))});
    }
    return out;
  }();
  return all;
}

// A folder of its own for each iteration's database, removed when it goes.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "zb-queue-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  fs::path database() const { return path_ / "client.sqlite3"; }

 private:
  fs::path path_;
};

// The stand-ins for what the encryption pass hands over: an envelope of a short text's size
// and the saved encryption state.
const zb::Bytes kCiphertext(2 * kPlaintextBytes, 0x5a);
const zb::Bytes kSnapshot(4096, 0x3c);

// Promotes every claimed text into the outbox, under the encryption-state lock as the pass
// does, so that the conversation's next texts become claimable.
zb::Status promote_all(const zb::store::LocalStore& store,
                       const std::vector<zb::store::PendingPlaintextItem>& batch) {
  auto lock = zb::store::CryptoStateLock::acquire();
  if (!lock) return std::unexpected(lock.error());
  for (const zb::store::PendingPlaintextItem& item : batch) {
    if (auto promoted =
            zb::store::promote_plaintext_to_outbox(store, *lock, item, kCiphertext, kSnapshot);
        !promoted) {
      return promoted;
    }
  }
  return {};
}

void BM_QueueEnqueueThenClaim(benchmark::State& state) {
  std::optional<ScratchFolder> folder;
  for (auto _ : state) {
    state.PauseTiming();
    folder.emplace();  // the previous iteration's folder goes here, untimed
    const auto store = zb::store::open_local_store(folder->database());
    if (!store) {
      state.SkipWithError(store.error().to_string().c_str());
      break;
    }
    // As on the program's interface thread, the operations share one kept connection.
    const auto kept = zb::store::KeptConnection::open(*store);
    if (!kept) {
      state.SkipWithError(kept.error().to_string().c_str());
      break;
    }
    state.ResumeTiming();
    for (const Row& row : rows()) {
      if (auto queued = zb::store::enqueue_pending_plaintext(
              *store, row.client_event_id, row.conversation_id, "text", row.plaintext, kNowMs);
          !queued) {
        state.SkipWithError(queued.error().to_string().c_str());
        return;
      }
    }
    std::size_t claimed = 0;
    for (;;) {
      auto batch = zb::store::claim_pending_plaintexts(*store, kClaimMs, 64);
      if (!batch) {
        state.SkipWithError(batch.error().to_string().c_str());
        return;
      }
      if (batch->empty()) break;
      claimed += batch->size();
      if (auto promoted = promote_all(*store, *batch); !promoted) {
        state.SkipWithError(promoted.error().to_string().c_str());
        return;
      }
    }
    if (claimed != rows().size()) state.SkipWithError("not every row was claimed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRows);
}

// The same rows as the enqueue writes them (without its decrypted copies and summaries), into
// a database with the store's schema, journal mode and settings, in one transaction.
void BM_BareSqliteInsert(benchmark::State& state) {
  static constexpr char kInsert[] =
      "INSERT INTO pending_plaintext_messages(client_event_id, conversation_id, content_kind,"
      " plaintext, state, next_attempt_at_ms, created_at_ms)"
      " VALUES(?1,?2,'text',?3,'pending',?4,?4)";
  std::optional<ScratchFolder> folder;
  for (auto _ : state) {
    state.PauseTiming();
    folder.emplace();
    if (!zb::store::open_local_store(folder->database())) {
      state.SkipWithError("database could not be created");
      break;
    }
    state.ResumeTiming();
    ::sqlite3* db = nullptr;
    sqlite3_open_v2(folder->database().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; BEGIN IMMEDIATE",
                 nullptr, nullptr, nullptr);
    ::sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr);
    std::int64_t created = kNowMs;
    for (const Row& row : rows()) {
      const std::string event = row.client_event_id.to_string();
      const std::string conversation = row.conversation_id.to_string();
      sqlite3_bind_text(insert, 1, event.c_str(), static_cast<int>(event.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, conversation.c_str(), static_cast<int>(conversation.size()),
                        SQLITE_STATIC);
      sqlite3_bind_blob(insert, 3, row.plaintext.data(), static_cast<int>(row.plaintext.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int64(insert, 4, created++);
      if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(db));
    }
    sqlite3_close(db);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRows);
}

BENCHMARK(BM_QueueEnqueueThenClaim)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareSqliteInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's real time per iteration so that the ratio can be printed after the
// table.
class RealTimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        real_time[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> real_time;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RealTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto queue = reporter.real_time.find("BM_QueueEnqueueThenClaim");
  const auto bare = reporter.real_time.find("BM_BareSqliteInsert");
  if (queue != reporter.real_time.end() && bare != reporter.real_time.end()) {
    std::printf("enqueue-then-claim / bare inserts in one transaction: %.1f\n",
                queue->second / bare->second);
  }
  benchmark::Shutdown();
  return 0;
}
