// Connecting two ICE agents over loopback host candidates: from the start of the checks to the
// selected pair on both sides, with the default configuration (median of 100 runs printed,
// target under 50 ms).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "agent/agent_registration.hpp"
#include "agent/agent_transport.hpp"
#include "candidate/candidate_text.hpp"
#include "net/net.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"

namespace {

using namespace zb::ice;
namespace asio = boost::asio;

using ConnectResult = IceResult<std::shared_ptr<IceAgentConn>>;

std::vector<double> connect_ms;

template <class T>
T value(IceResult<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  return std::move(*result);
}

asio::awaitable<IceAgent> agent_on_loopback(const std::shared_ptr<zb::ice::net::Net>& net,
                                            const CandidateContext& context) {
  IceAgentConfig config;
  config.net = net;
  config.multicast_dns_mode = MdnsMode::Disabled;
  IceAgent agent = value(co_await create_ice_agent(std::move(config), context));
  auto conn = co_await net->bind_udp({asio::ip::make_address("127.0.0.1"), 0});
  if (!conn) throw std::runtime_error(conn.error().to_string());
  CandidateParams params;
  params.network_text = "udp";
  params.address = "127.0.0.1";
  params.port = (*conn)->local_addr()->port;
  params.component = 1;
  params.conn = *conn;
  HostCandidateParams host{params};
  auto candidate = value(new_host_candidate(std::move(host), context));
  (void)co_await add_local_candidate(agent.state, std::move(candidate));
  co_return agent;
}

asio::awaitable<void> learn(IceAgent& from, IceAgent& to, const CandidateContext& context) {
  for (const auto& candidate : co_await collect_local_candidates(from)) {
    auto learned = value(unmarshal_candidate(candidate->marshal(), context));
    (void)co_await add_remote_candidate(to, std::move(learned));
  }
}

void BM_IceConnectOverLoopback(benchmark::State& state) {
  zb::SystemRandom& random = zb::SystemRandom::instance();
  const CandidateContext context{&zb::SteadyClock::instance(), &random};
  const auto net = std::make_shared<zb::ice::net::SystemNet>();
  for (auto _ : state) {
    asio::io_context io;
    std::optional<IceAgent> a, b;
    std::optional<ConnectResult> a_conn, b_conn;
    bool learned = false;
    bool closed = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          a.emplace(co_await agent_on_loopback(net, context));
          b.emplace(co_await agent_on_loopback(net, context));
          co_await learn(*a, *b, context);
          co_await learn(*b, *a, context);
          learned = true;
        },
        asio::detached);
    while (!learned) io.run_one();
    zb::Channel<zb::ice::Signal> a_cancel(1), b_cancel(1);
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const auto [b_ufrag, b_pwd] = co_await local_credentials(*b);
          a_conn = co_await connect_controlling(*a, std::move(a_cancel.receiver), b_ufrag, b_pwd);
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const auto [a_ufrag, a_pwd] = co_await local_credentials(*a);
          b_conn = co_await connect_controlled(*b, std::move(b_cancel.receiver), a_ufrag, a_pwd);
        },
        asio::detached);
    while (!(a_conn && b_conn)) io.run_one();
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - started;
    if (!*a_conn || !*b_conn) state.SkipWithError("connecting");
    connect_ms.push_back(took.count());
    state.SetIterationTime(took.count() / 1000);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          (void)co_await close_agent(*a);
          (void)co_await close_agent(*b);
          closed = true;
        },
        asio::detached);
    while (!closed) io.run_one();
    // What still waits (a late datagram's task) goes with the run time.
    io.stop();
  }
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
    std::sort(connect_ms.begin(), connect_ms.end());
    std::printf("ICE connect over loopback, median of %zu: %.2f ms (target under 50 ms)\n",
                connect_ms.size(), connect_ms[connect_ms.size() / 2]);
  }
  benchmark::Shutdown();
  return 0;
}
