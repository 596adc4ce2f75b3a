#pragma once

// Two of our ICE agents connecting over loopback host candidates, for the benchmarks that time
// it: each on a socket of its own at 127.0.0.1, candidates exchanged as attribute text.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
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

namespace zb::ice::bench {

template <class T>
T value(IceResult<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  return std::move(*result);
}

inline boost::asio::awaitable<IceAgent> agent_on_loopback(const std::shared_ptr<net::Net>& net,
                                                          const CandidateContext& context) {
  IceAgentConfig config;
  config.net = net;
  config.multicast_dns_mode = MdnsMode::Disabled;
  IceAgent agent = value(co_await create_ice_agent(std::move(config), context));
  auto conn = co_await net->bind_udp({boost::asio::ip::make_address("127.0.0.1"), 0});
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

inline boost::asio::awaitable<void> learn(IceAgent& from, IceAgent& to,
                                          const CandidateContext& context) {
  for (const auto& candidate : co_await collect_local_candidates(from)) {
    auto learned = value(unmarshal_candidate(candidate->marshal(), context));
    (void)co_await add_remote_candidate(to, std::move(learned));
  }
}

// The milliseconds from the start of the checks to the selected pair on both sides, or nothing
// when either side failed to connect. Runs on a run time of its own.
inline std::optional<double> connect_two_agents_once(const std::shared_ptr<net::Net>& net,
                                                     const CandidateContext& context) {
  namespace asio = boost::asio;
  using ConnectResult = IceResult<std::shared_ptr<IceAgentConn>>;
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
  Channel<Signal> a_cancel(1), b_cancel(1);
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
  if (!*a_conn || !*b_conn) return std::nullopt;
  return took.count();
}

// One benchmark iteration per connect of two fresh agents on the real loopback, each connect
// time added to `times`.
inline void time_loopback_connects(benchmark::State& state, std::vector<double>& times) {
  const CandidateContext context{&SteadyClock::instance(), &SystemRandom::instance()};
  const auto net = std::make_shared<net::SystemNet>();
  for (auto _ : state) {
    const auto took = connect_two_agents_once(net, context);
    if (!took) {
      state.SkipWithError("connecting");
      break;
    }
    times.push_back(*took);
    state.SetIterationTime(*took / 1000);
  }
}

}  // namespace zb::ice::bench
