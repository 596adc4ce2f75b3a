// A fresh device catching up: 10,000 texts wait in its stream on a real devserver, and its sync
// thread pulls, decrypts and stores them all. Prints the events per second from the thread's
// start until the last one is stored, and the peak memory above the resident size before it;
// the rate at which the sender's queue drained the texts into the stream; and the floor the
// sync is held against, measured in the same run: the same messages opened with bare libolm
// from the device's state before the sync and stored as two rows each (the cached event and
// its plaintext) with statements prepared once, one transaction per page of 250, with the
// ratio of the two.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <olm/olm.h>
#include <sqlite3.h>

#include "bench_support.hpp"
#include "e2e/e2e_accounts.hpp"
#include "zb/base/clock.hpp"
#include "zb/crypto/envelope.hpp"
#include "zb/crypto/key_records.hpp"
#include "zb/store/crypto_state.hpp"
#include "zb/store/sync_ingest.hpp"
#include "zb/sync/event_ingestion.hpp"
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

// One message of the device's stream as the floor takes it: the event, its envelope, and the
// Olm message inside (its type and its text as libolm reads it).
struct FloorMessage {
  zb::wire::SyncV2Event event;
  zb::Bytes envelope;
  std::size_t type = 0;
  std::string body;
};

// What the floor starts from, read before anything is timed.
struct FloorInput {
  std::string account_pickle;  // the device's Olm account before the sync, as libolm pickled it
  std::string sender_key;      // the sender's Curve25519 identity text
  std::vector<FloorMessage> messages;
};

zb::Result<FloorInput> floor_input(const zb::e2e::DirectChat& chat) {
  auto lock = zb::store::CryptoStateLock::acquire();
  if (!lock) return std::unexpected(lock.error());
  auto stored = zb::store::load_crypto_snapshot(chat.bob.store, *lock);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return zb::fail("the device has no encryption state");
  auto snapshot = zb::wire::read<zb::crypto::EncryptedSnapshot>(**stored);
  if (!snapshot) return zb::fail("the device's encryption state does not decode");
  auto stream = zb::e2e::device_stream(*chat.server, chat.bob.device_id);
  if (!stream) return std::unexpected(stream.error());
  FloorInput input{std::move(snapshot->account_pickle), {}, {}};
  for (zb::wire::SyncV2Event& event : *stream) {
    if (event.sender_device_id != chat.alice.device_id) continue;
    auto envelope_bytes = zb::base64_decode(event.ciphertext, zb::Base64::url_unpadded);
    if (!envelope_bytes) return std::unexpected(envelope_bytes.error());
    auto envelope = zb::crypto::read_olm_envelope(*envelope_bytes);
    if (!envelope) return std::unexpected(envelope.error());
    input.sender_key = envelope->sender_curve25519;
    input.messages.push_back({std::move(event), std::move(*envelope_bytes),
                              static_cast<std::size_t>(envelope->olm_message.type),
                              std::move(envelope->olm_message.body)});
  }
  return input;
}

// A statement of the floor's own, finalized when it goes.
using FloorStatement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

FloorStatement floor_statement(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  return FloorStatement(statement, &sqlite3_finalize);
}

// Opens every message with libolm (an inbound session from the first pre-key message, then
// that session) and stores each page's rows in one transaction; the seconds it took, or an
// error text. The database at `path` has the store's schema and the conversation.
zb::Result<double> measure_floor(const FloorInput& input, const zb::net::PickleKey& key,
                                 const std::filesystem::path& path) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> account_memory(olm_account_size());
  OlmAccount* account = olm_account(account_memory.data());
  std::string pickle = input.account_pickle;
  if (olm_unpickle_account(account, key.data(), key.size(), pickle.data(), pickle.size()) ==
      olm_error()) {
    return zb::fail(olm_account_last_error(account));
  }
  std::vector<std::uint8_t> session_memory(olm_session_size());
  OlmSession* session = olm_session(session_memory.data());
  bool session_made = false;

  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> closed(db, &sqlite3_close);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON", nullptr, nullptr,
               nullptr);
  const auto cache = floor_statement(
      db,
      "INSERT INTO cached_events(server_sequence, conversation_id, sender_device_id,"
      " client_event_id, event_kind, ciphertext, created_at) VALUES(?1,?2,?3,?4,?5,?6,?7)");
  const auto store = floor_statement(
      db, "INSERT INTO decrypted_messages(client_event_id, content_kind, plaintext)"
          " VALUES(?1,'text',?2)");
  if (!cache || !store) return zb::fail(sqlite3_errmsg(db));

  std::string scratch;
  std::vector<std::uint8_t> plaintext;
  const auto& messages = input.messages;
  for (std::size_t page = 0; page < messages.size(); page += zb::sync::kSyncPageLimit) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    const std::size_t end = std::min(messages.size(), page + zb::sync::kSyncPageLimit);
    for (std::size_t n = page; n < end; ++n) {
      const FloorMessage& message = messages[n];
      if (!session_made) {
        scratch = message.body;
        if (olm_create_inbound_session_from(session, account, input.sender_key.data(),
                                            input.sender_key.size(), scratch.data(),
                                            scratch.size()) == olm_error()) {
          return zb::fail(olm_session_last_error(session));
        }
        session_made = true;
      }
      scratch = message.body;
      plaintext.resize(olm_decrypt_max_plaintext_length(session, message.type, scratch.data(),
                                                        scratch.size()));
      scratch = message.body;
      const std::size_t length = olm_decrypt(session, message.type, scratch.data(),
                                             scratch.size(), plaintext.data(), plaintext.size());
      if (length == olm_error()) return zb::fail(olm_session_last_error(session));

      const std::string event_id = message.event.client_event_id.to_string();
      const std::string conversation = message.event.conversation_id.to_string();
      const std::string sender = message.event.sender_device_id.to_string();
      const std::string created = zb::store::format_cached_event_time(message.event.created_at);
      sqlite3_bind_int64(cache.get(), 1, static_cast<std::int64_t>(message.event.server_sequence));
      sqlite3_bind_text(cache.get(), 2, conversation.data(), static_cast<int>(conversation.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(cache.get(), 3, sender.data(), static_cast<int>(sender.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(cache.get(), 4, event_id.data(), static_cast<int>(event_id.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(cache.get(), 5, message.event.event_kind.data(),
                        static_cast<int>(message.event.event_kind.size()), SQLITE_STATIC);
      sqlite3_bind_blob(cache.get(), 6, message.envelope.data(),
                        static_cast<int>(message.envelope.size()), SQLITE_STATIC);
      sqlite3_bind_text(cache.get(), 7, created.data(), static_cast<int>(created.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(store.get(), 1, event_id.data(), static_cast<int>(event_id.size()),
                        SQLITE_STATIC);
      sqlite3_bind_blob(store.get(), 2, plaintext.data(), static_cast<int>(length),
                        SQLITE_STATIC);
      if (sqlite3_step(cache.get()) != SQLITE_DONE || sqlite3_step(store.get()) != SQLITE_DONE) {
        return zb::fail(sqlite3_errmsg(db));
      }
      sqlite3_reset(cache.get());
      sqlite3_reset(store.get());
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return zb::fail(sqlite3_errmsg(db));
    }
  }
  olm_clear_session(session);
  olm_clear_account(account);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A database with the store's schema and the conversation, for the floor's rows.
zb::Result<std::filesystem::path> floor_database(const zb::test::TempDir& folder,
                                                 const zb::Uuid& conversation) {
  const auto path = folder.path() / "floor.sqlite3";
  auto store = zb::store::open_local_store(path);
  if (!store) return std::unexpected(store.error());
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  const std::string insert = fmt::format(
      "INSERT INTO local_conversations(conversation_id, kind, title, created_at_ms,"
      " last_sequence) VALUES('{}', 'direct', 'floor', 0, 0)",
      conversation.to_string());
  const int made = sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  if (made != SQLITE_OK) return zb::fail("the floor's conversation could not be stored");
  return path;
}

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
  const auto drain_start = std::chrono::steady_clock::now();
  if (auto drained = zb::bench::drain_queued_texts(chat->alice, kEvents); !drained) {
    return state.SkipWithError(drained.error().to_string().c_str());
  }
  const double drain_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - drain_start).count();
  std::printf("the fill of %d texts drained into the stream in %.1f s: %.0f texts/s (target at "
              "least 100)\n",
              kEvents, drain_seconds, kEvents / drain_seconds);
  auto floor = floor_input(*chat);
  if (!floor) return state.SkipWithError(floor.error().to_string().c_str());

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

  const zb::test::TempDir floor_folder;
  auto floor_path = floor_database(floor_folder, chat->conversation);
  if (!floor_path) return state.SkipWithError(floor_path.error().to_string().c_str());
  auto floor_seconds = measure_floor(*floor, bob.state_key, *floor_path);
  if (!floor_seconds) return state.SkipWithError(floor_seconds.error().to_string().c_str());
  const double floor_rate = static_cast<double>(floor->messages.size()) / *floor_seconds;
  state.counters["floor_events_per_second"] = floor_rate;
  std::printf(
      "floor, bare libolm and a transaction per page of %u: %zu events in %.2f s: %.0f events/s\n"
      "sync / floor: %.2f (target at least 0.50)\n",
      zb::sync::kSyncPageLimit, floor->messages.size(), *floor_seconds, floor_rate,
      (kEvents / seconds) / floor_rate);
}

}  // namespace

BENCHMARK(BM_FreshDeviceSyncsTenThousandTexts)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK_MAIN();
