// A text to a group of 20 accounts on a real devserver, first with no peer account pinned (each
// account's chain is fetched and verified) and then with every account pinned (the rosters name
// the pinned heads, so no chain is fetched). Each prints the chain requests one text cost.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "zb/store/peer_account_pins.hpp"

namespace {

constexpr int kAccounts = 20;
const std::string kText = "A short text message of about the length people type, in one line.";

struct Group {
  std::unique_ptr<zb::test::DevserverProcess> server;
  zb::e2e::E2eAccount sender;
  std::vector<zb::e2e::E2eAccount> members;
  zb::Uuid conversation;
};

// Starts the server, sets up the sender and the members, and creates one conversation with all
// member devices. The first failure is returned as it is, and what was already built is released
// on the way out.
zb::Result<Group> start_group(zb::RandomSource& random) {
  // The test hooks have to be on, because chain_requests reads its number from one of them.
  auto server = zb::test::DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
  if (!server) return std::unexpected(std::move(server.error()));
  Group group{std::move(*server), {}, {}, {}};
  auto sender = zb::e2e::set_up_account(*group.server, "Sender", random);
  if (!sender) return std::unexpected(std::move(sender.error()));
  group.sender = std::move(*sender);
  std::vector<zb::Uuid> devices;
  for (int n = 0; n < kAccounts; ++n) {
    auto member = zb::e2e::set_up_account(*group.server, fmt::format("Member {}", n), random);
    if (!member) return std::unexpected(std::move(member.error()));
    devices.push_back(member->device_id);
    group.members.push_back(std::move(*member));
  }
  auto conversation = zb::e2e::create_chat(*group.server, group.sender, devices, true);
  if (!conversation) return std::unexpected(std::move(conversation.error()));
  group.conversation = *conversation;
  return group;
}

// Reads the server's running total, so a caller needs the difference of two readings. A failed
// request or a status other than 200 gives -1.
std::int64_t chain_requests(const zb::test::DevserverProcess& server) {
  auto reply = zb::test::get(server, "/test-hooks/peer-trust/chain-requests");
  return reply && reply->status == 200 ? std::stoll(reply->body) : -1;
}

Group* shared_group() {
  // Holds the outcome of the set-up, failed or not, so it is tried only once and both benchmarks
  // use the same server and sender.
  static std::optional<zb::Result<Group>> group;
  if (!group) {
    zb::SeededRandom random(9);
    group.emplace(start_group(random));
  }
  return *group ? &**group : nullptr;
}

// Only the draining of the queue is timed; clearing pins, queueing and counting happen while the
// clock is paused. The warm variant does no pinning of its own and relies on what earlier texts
// left in the sender's store.
void send_one_text(benchmark::State& state, bool warm) {
  Group* group = shared_group();
  if (!group) return state.SkipWithError("set-up failed");
  std::int64_t requests = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!warm) {
      // Lives only in this block, so the connection is gone before the text is queued and sent.
      auto connection = zb::store::open_store_connection(group->sender.store);
      if (!connection || !connection->execute("DELETE FROM peer_account_pins")) {
        return state.SkipWithError("pins not cleared");
      }
    }
    // Each text gets its own tag: cold ones count up from 0xe0000001 and warm ones from
    // 0xe1000001, which keeps them apart in the store they share.
    const std::uint32_t tag = (warm ? 0xe1000000u : 0xe0000000u) + static_cast<std::uint32_t>(++round);
    if (auto queued = zb::bench::queue_texts(group->sender, group->conversation, tag, 1, kText);
        !queued) {
      return state.SkipWithError(queued.error().to_string().c_str());
    }
    // Read after queueing, so that only requests made while sending are counted.
    const std::int64_t before = chain_requests(*group->server);
    state.ResumeTiming();
    if (auto drained = zb::bench::drain_queued_texts(group->sender, 1); !drained) {
      return state.SkipWithError(drained.error().to_string().c_str());
    }
    state.PauseTiming();
    requests += chain_requests(*group->server) - before;
    state.ResumeTiming();
  }
  // The average over all texts: 100 requests in 5 iterations give 20.
  const double per_text = static_cast<double>(requests) / static_cast<double>(state.iterations());
  state.counters["chain_requests_per_text"] = per_text;
  std::printf("%s pins: %.0f chain requests per text to %d accounts\n", warm ? "warm" : "cold",
              per_text, kAccounts);
}

void BM_TextToTwentyAccountsColdPins(benchmark::State& state) { send_one_text(state, false); }
void BM_TextToTwentyAccountsWarmPins(benchmark::State& state) { send_one_text(state, true); }

}  // namespace

// The cold variant is registered first, so its texts have gone out before the warm one starts;
// swapping the two would change what the warm one finds.
BENCHMARK(BM_TextToTwentyAccountsColdPins)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TextToTwentyAccountsWarmPins)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
