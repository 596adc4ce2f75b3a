// Two delivery costs: the fan-out of one text to a conversation of 100 recipient devices (one
// Olm envelope each, the payload inside the outbox's limit), and draining 1,000 queued texts
// through plaintext encryption and outbox send passes to a real devserver.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "e2e/e2e_accounts.hpp"
#include "zb/base/base64.hpp"
#include "zb/crypto/key_bundle.hpp"
#include "zb/delivery/roster_fanout.hpp"
#include "zb/store/crypto_state.hpp"

namespace {

constexpr int kRecipients = 100;
constexpr int kTexts = 1000;
// Shared by both benchmarks, so the fan-out and the drain are measured on the same length of text.
const std::string kText = "A short text message of about the length people type, in one line.";

using zb::bench::numbered_id;

zb::Bytes text_bytes() {
  return {kText.begin(), kText.end()};
}

// All keys, the store and the roster are made once, before the loop; the timed part is the
// building of the content and its enqueueing. Nothing here takes entries out of the outbox, so it
// grows with each iteration.
void BM_FanOutOneTextToHundredDevices(benchmark::State& state) {
  zb::test::TempDir folder;
  // The fixed seed makes every run draw the same keys, as long as the order of the draws below
  // stays the same.
  zb::SeededRandom random(3);
  auto store = zb::store::open_local_store(folder.path() / "client.sqlite3");
  zb::net::PickleKey key{};
  random.fill(key);
  // The own device takes number 0 of the prefix that the recipients use from 1 to 100, so no
  // recipient has the sender's id.
  const zb::Uuid own = numbered_id(0xd0000000, 0);
  auto identity = zb::crypto::generate_device_key_bundle(own, random);
  auto lock = zb::store::CryptoStateLock::acquire();
  if (!store || !identity || !lock) return state.SkipWithError("set-up failed");
  {
    // The block ends the guard's life before the roster is built, so this function does not hold
    // the lock moved into it through the timed loop.
    zb::store::CryptoStateGuard guard(std::move(*lock), *store,
                                      zb::crypto::PickleKey::from_bytes(key).value(),
                                      std::move(*identity));
    if (!guard.commit()) return state.SkipWithError("identity not stored");
  }
  zb::delivery::VerifiedDeliveryRoster roster;
  roster.rosters.push_back({numbered_id(0xa0000000, 1), 1,
                            zb::base64_encode(zb::Bytes(32, 7), zb::Base64::url_unpadded), 0});
  for (int n = 1; n <= kRecipients; ++n) {
    auto peer = zb::crypto::generate_device_key_bundle(numbered_id(0xd0000000, n), random);
    if (!peer) return state.SkipWithError("peer identity failed");
    roster.devices.push_back({numbered_id(0xd0000000, n),
                              zb::base64_encode(zb::device_trust::encode_device_bundle(
                                                    zb::crypto::local_identity_keys(*peer).value()),
                                                zb::Base64::url_unpadded)});
  }
  auto http = zb::net::HttpClient::build({});
  if (!http) return state.SkipWithError("no HTTP client");
  const zb::net::ApiClient client{store->path, "https://127.0.0.1:1", "token", *http, own, key};

  int event = 0;
  for (auto _ : state) {
    // Braced initialisers run left to right, so ++event is done before the last field reads it:
    // the first pass gets event id 1 and 1,001, the second 2 and 1,002. No event id repeats within
    // a run.
    const zb::delivery::OutgoingContent content{numbered_id(0xc0000000, 1),
                                                numbered_id(0xe0000000, ++event), "text",
                                                text_bytes(), 1'000 + event};
    if (auto queued = zb::delivery::enqueue_for_delivery_roster(client, roster, content, random);
        !queued) {
      return state.SkipWithError(queued.error().to_string().c_str());
    }
  }
  // Read after the loop, so the query is not timed. The largest row is reported beside the limit
  // for the reader to compare; nothing here fails when it is exceeded.
  state.counters["payload_bytes"] = static_cast<double>(
      zb::bench::query_number(store->path, "SELECT max(length(ciphertext)) FROM outbox"));
  state.counters["payload_limit"] = 262'144;
}

// The chat is set up once. Each round queues its texts with the clock paused, then times only the
// draining.
void BM_DrainThousandTextsToTheDevserver(benchmark::State& state) {
  zb::SeededRandom random(4);
  auto chat = zb::e2e::start_direct_chat(random);
  if (!chat) return state.SkipWithError(chat.error().to_string().c_str());

  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    // The round is added to the prefix so that rounds do not pass the same one: 0xe0000001 first,
    // then 0xe0000002.
    if (auto queued = zb::bench::queue_texts(chat->alice, chat->conversation, 0xe0000000 + round,
                                             kTexts, kText);
        !queued) {
      return state.SkipWithError(queued.error().to_string().c_str());
    }
    state.ResumeTiming();
    if (auto drained = zb::bench::drain_queued_texts(chat->alice, kTexts); !drained) {
      return state.SkipWithError(drained.error().to_string().c_str());
    }
  }
  // A rate counter is divided by the measured time, here wall time without the paused queueing:
  // one iteration of 2 seconds gives 1,000 / 2 = 500 texts per second.
  state.counters["texts_per_second"] =
      benchmark::Counter(static_cast<double>(kTexts) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_FanOutOneTextToHundredDevices)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time is used because waiting for the server costs hardly any CPU time. The fixed single
// iteration keeps the library from repeating the whole function to find a count of its own.
BENCHMARK(BM_DrainThousandTextsToTheDevserver)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK_MAIN();
