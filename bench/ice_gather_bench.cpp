// A whole gathering run on loopback: host, server-reflexive and relay candidates (TURN over
// UDP and over TCP) against a coturn started here, from gather_candidates to the end marker
// (median of 20 runs printed, target under 100 ms).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "agent/gathering_run.hpp"
#include "median.hpp"
#include "net/net.hpp"
#include "support/coturn_process.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"

namespace {

using namespace zb::ice;
namespace asio = boost::asio;

std::vector<double> gather_ms;

// Unwraps a result by moving it out, or throws with the error's message, so set-up code can be
// written without a check at each step.
template <class T>
T value(IceResult<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  return std::move(*result);
}

// Builds a fresh configuration for each agent: one STUN URL and two TURN URLs on the same server.
// Including loopback and filtering for it belong together: the first lets loopback addresses in,
// the second keeps other addresses out.
IceAgentConfig loopback_config(const zb::test::CoturnProcess& server) {
  IceAgentConfig config;
  config.net = std::make_shared<zb::ice::net::SystemNet>();
  config.multicast_dns_mode = MdnsMode::Disabled;
  config.network_types = {NetworkType::Udp4};
  config.include_loopback = true;
  config.ip_filter = std::make_shared<const zb::ice::net::IpFilter>(
      [](const asio::ip::address& ip) { return ip.is_loopback(); });
  config.urls.push_back(value(parse_ice_url("stun:" + server.server_address())));
  // Each pass makes one URL, such as "turn:" plus the address plus "?transport=udp", and asks the
  // server object for a credential for it.
  for (const char* transport : {"udp", "tcp"}) {
    IceUrl turn = value(parse_ice_url(
        std::string("turn:") + server.server_address() + "?transport=" + transport));
    const auto credential = server.credential("bench");
    turn.username = credential.username;
    turn.password = credential.password;
    config.urls.push_back(std::move(turn));
  }
  return config;
}

// One TURN server serves all the runs, so its start is not timed, while every iteration has a new
// run time and a new agent.
void BM_IceGatherOnLoopback(benchmark::State& state) {
  auto server = zb::test::CoturnProcess::start();
  if (!server) {
    state.SkipWithError(server.error().cause().c_str());
    return;
  }
  const CandidateContext context{&zb::SteadyClock::instance(), &zb::SystemRandom::instance()};
  for (auto _ : state) {
    asio::io_context io;
    std::optional<IceAgent> agent;
    // A set, so the relay candidates over UDP and TCP count as one kind. A full run therefore ends
    // with exactly three: host, server-reflexive and relay.
    std::set<CandidateType> kinds;
    std::optional<std::chrono::steady_clock::time_point> ended;
    bool closed = false;
    const auto started = std::make_shared<std::chrono::steady_clock::time_point>();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          agent.emplace(value(co_await create_ice_agent(loopback_config(**server), context)));
          // The handler is in place before gathering starts, so that no early candidate is missed.
          // An empty item is the end marker, and its arrival stops the clock.
          set_on_candidate(*agent, [&](CandidateItem item) -> asio::awaitable<void> {
            if (item) {
              kinds.insert(item->candidate_type());
            } else {
              ended = std::chrono::steady_clock::now();
            }
            co_return;
          });
          *started = std::chrono::steady_clock::now();
          if (auto gathering = co_await gather_candidates(*agent); !gathering) {
            throw std::runtime_error(gathering.error().message());
          }
        },
        asio::detached);
    while (!ended) io.run_one();
    // Uses the moment noted in the handler, so the time does not depend on when the waiting loop
    // notices it. Creating the agent lies before the start and is left out.
    const std::chrono::duration<double, std::milli> took = *ended - *started;
    if (kinds.size() != 3) state.SkipWithError("not every kind gave its candidate");
    gather_ms.push_back(took.count());
    state.SetIterationTime(took.count() / 1000);
    // The agent is closed while its run time can still be driven; the loop below steps it until
    // the flag is set, and only then is it stopped.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          (void)co_await close_agent(*agent);
          closed = true;
        },
        asio::detached);
    while (!closed) io.run_one();
    io.stop();
  }
}
// The fixed count means the function is entered once, with one server and 20 times for the median.
BENCHMARK(BM_IceGatherOnLoopback)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (!gather_ms.empty()) {
    std::printf("ICE gathering run on loopback, median of %zu: %.2f ms (target under 100 ms)\n",
                gather_ms.size(), zb::bench::median(gather_ms));
  }
  benchmark::Shutdown();
  return 0;
}
