// Two delivery costs: the fan-out of one text to a conversation of 100 recipient devices (one
// Olm envelope each, the payload inside the outbox's limit), and draining 1,000 queued texts
// through plaintext encryption and outbox send passes to a real devserver.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_accounts.hpp"
#include "zb/base/base64.hpp"
#include "zb/crypto/key_bundle.hpp"
#include "zb/delivery/outbox_sender.hpp"
#include "zb/delivery/plaintext_encryption.hpp"
#include "zb/delivery/roster_fanout.hpp"
#include "zb/net/runtime.hpp"
#include "zb/store/crypto_state.hpp"
#include "zb/store/plaintext_queue.hpp"

namespace {

constexpr int kRecipients = 100;
constexpr int kTexts = 1000;
const std::string kText = "A short text message of about the length people type, in one line.";

zb::Uuid id(std::uint32_t tag, int n) {
  return zb::Uuid::parse(fmt::format("{:08x}-0000-4000-8000-{:012d}", tag, n)).value();
}

zb::Bytes text_bytes() { return {kText.begin(), kText.end()}; }

// The largest outbox payload stored so far.
std::int64_t largest_payload(const std::filesystem::path& db) {
  sqlite3* handle = nullptr;
  std::int64_t size = 0;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT max(length(ciphertext)) FROM outbox", -1, &statement,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      size = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return size;
}

void BM_FanOutOneTextToHundredDevices(benchmark::State& state) {
  zb::test::TempDir folder;
  zb::SeededRandom random(3);
  auto store = zb::store::open_local_store(folder.path() / "client.sqlite3");
  zb::net::PickleKey key{};
  random.fill(key);
  const zb::Uuid own = id(0xd0000000, 0);
  auto identity = zb::crypto::generate_device_key_bundle(own, random);
  auto lock = zb::store::CryptoStateLock::acquire();
  if (!store || !identity || !lock) return state.SkipWithError("set-up failed");
  {
    zb::store::CryptoStateGuard guard(std::move(*lock), *store,
                                      zb::crypto::PickleKey::from_bytes(key).value(),
                                      std::move(*identity));
    if (!guard.commit()) return state.SkipWithError("identity not stored");
  }
  zb::delivery::VerifiedDeliveryRoster roster;
  roster.rosters.push_back({id(0xa0000000, 1), 1,
                            zb::base64_encode(zb::Bytes(32, 7), zb::Base64::url_unpadded), 0});
  for (int n = 1; n <= kRecipients; ++n) {
    auto peer = zb::crypto::generate_device_key_bundle(id(0xd0000000, n), random);
    if (!peer) return state.SkipWithError("peer identity failed");
    roster.devices.push_back(
        {id(0xd0000000, n),
         zb::base64_encode(
             zb::device_trust::encode_device_bundle(zb::crypto::local_identity_keys(*peer).value()),
             zb::Base64::url_unpadded)});
  }
  auto http = zb::net::HttpClient::build({});
  if (!http) return state.SkipWithError("no HTTP client");
  const zb::net::ApiClient client{store->path, "https://127.0.0.1:1", "token", *http, own, key};

  int event = 0;
  for (auto _ : state) {
    const zb::delivery::OutgoingContent content{id(0xc0000000, 1), id(0xe0000000, ++event),
                                                "text", text_bytes(), 1'000 + event};
    if (auto queued = zb::delivery::enqueue_for_delivery_roster(client, roster, content, random);
        !queued) {
      return state.SkipWithError(queued.error().to_string().c_str());
    }
  }
  state.counters["payload_bytes"] = static_cast<double>(largest_payload(store->path));
  state.counters["payload_limit"] = 262'144;
}

void BM_DrainThousandTextsToTheDevserver(benchmark::State& state) {
  auto started = zb::test::DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
  if (!started) return state.SkipWithError(started.error().to_string().c_str());
  zb::SeededRandom random(4);
  auto alice = zb::e2e::set_up_account(**started, "Alice", random);
  auto bob = zb::e2e::set_up_account(**started, "Bob", random);
  if (!alice || !bob) return state.SkipWithError("account set-up failed");
  auto direct = zb::e2e::create_chat(**started, *alice, {bob->device_id}, false);
  if (!direct) return state.SkipWithError(direct.error().to_string().c_str());

  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    const std::int64_t queued_at = zb::test::now_ms();
    for (int n = 0; n < kTexts; ++n) {
      if (!zb::store::enqueue_pending_plaintext(alice->store, id(0xe0000000 + round, n), *direct,
                                                "text", text_bytes(), queued_at)) {
        return state.SkipWithError("queueing failed");
      }
    }
    state.ResumeTiming();
    std::uint64_t sent = 0;
    zb::net::WorkerRuntime runtime;
    while (sent < kTexts) {
      const std::int64_t now = zb::test::now_ms();
      auto encrypted = runtime.run(zb::delivery::encrypt_pending_plaintext(alice->api_client(), now, 32));
      auto pass = runtime.run(zb::delivery::send_outbox_events(alice->quick_client(), now));
      if (!encrypted || !pass || pass->failed > 0) return state.SkipWithError("a pass failed");
      if (pass->sent == 0 && *encrypted == 0) return state.SkipWithError("the queue stalled");
      sent += pass->sent;
    }
  }
  state.counters["texts_per_second"] =
      benchmark::Counter(static_cast<double>(kTexts) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_FanOutOneTextToHundredDevices)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DrainThousandTextsToTheDevserver)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK_MAIN();
