/*
 * Gathers server-reflexive candidates from a 1:1 NAT mapping and gives the gathering tasks one
 * place to hand a finished candidate to the agent. A detached child runs for each non-TCP network
 * type: it binds a socket, translates the bound address, builds a candidate around the socket and
 * files it. The children share the agent state, the mapper and the network by shared pointer, and
 * none waits for another. The parent returns once the wait group has all its shares back.
 */
#include "agent/agent_gather.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <utility>

#include "agent/agent_registration.hpp"
#include "candidate/candidate.hpp"
#include "diagnostics.hpp"
#include "util/ip_literal.hpp"
#include "util/local_addresses.hpp"
#include "zb/base/async/wait_group.hpp"

namespace zb::ice {

namespace {

namespace asio = boost::asio;

// One network type; `share` is held in the frame until the child ends.
asio::awaitable<void> gather_srflx_mapped_on(NetworkType network_type,
                                             std::shared_ptr<const NatIpMapper> mapper,
                                             std::shared_ptr<net::Net> network,
                                             std::shared_ptr<IceAgentState> state,
                                             std::uint16_t port_max, std::uint16_t port_min,
                                             GatherStop stop,
                                             [[maybe_unused]] WaitGroup::Share share) {
  const std::string_view role = role_name(*state);
  const std::string network_text(network_type_text(network_type));
  // Any type other than Udp4 that reaches this point, an unspecified one included, binds the IPv6
  // wildcard.
  const asio::ip::address unspecified = network_type == NetworkType::Udp4
                                            ? asio::ip::address(asio::ip::address_v4::any())
                                            : asio::ip::address(asio::ip::address_v6::any());
  // Port 0 is a placeholder, as the port comes from the range. Both bounds are plain 16-bit
  // integers with the maximum first, so swapping them would still compile.
  auto bound = co_await unless_stopped(
      stop, bind_udp_in_port_range(*network, port_max, port_min, {unspecified, 0},
                                   *state->context.random));
  // Two layers of result are unpacked here: an empty optional means the run was stopped and ends
  // without a log line, while an error inside it is a failed bind and is logged.
  if (!bound) co_return;
  auto& conn = *bound;
  if (!conn) {
    log(LogLevel::Warn, "[{}]: Failed to listen {}: {}", role, network_text,
        conn.error().message());
    co_return;
  }
  const auto local = (*conn)->local_addr();
  if (!local) co_return;
  if (!mapper) {
    log(LogLevel::Error, "[{}]: ext_ip_mapper is None in gather_candidates_srflx_mapped", role);
    co_return;
  }
  // The address looked up is the one the socket is bound to, here the wildcard, and not that of a
  // particular interface.
  const auto external = map_to_external_ip(*mapper, local->ip);
  if (!external) {
    log(LogLevel::Warn, "[{}]: 1:1 NAT mapping is enabled but no external IP is found for {}: {}",
        role, format_socket_addr(*local), external.error().message());
    co_return;
  }
  // The mapping supplies just an IP, so the socket's own port is announced with it: a socket on
  // port 50000 gives the external IP with port 50000, related to the wildcard address with port
  // 50000.
  SrflxCandidateParams params;
  params.base.network_text = network_text;
  params.base.address = format_ip(*external);
  params.base.port = local->port;
  params.base.component = 1;
  params.base.conn = *conn;
  params.rel_addr = format_ip(local->ip);
  params.rel_port = local->port;
  auto candidate = new_server_reflexive_candidate(std::move(params), state->context);
  if (!candidate) {
    log(LogLevel::Warn, "[{}]: Failed to create server reflexive candidate: {} {} {}: {}", role,
        network_text, format_ip(*external), local->port, candidate.error().message());
    co_return;
  }
  // This wait is not raced against the stop signal: a candidate that exists must end up either
  // registered or closed, and the call sees to both.
  co_await file_gathered_candidate(state, std::move(*candidate));
}

}  // namespace

asio::awaitable<void> file_gathered_candidate(const std::shared_ptr<IceAgentState>& state,
                                              std::shared_ptr<Candidate> candidate) {
  // The pointer is passed as a copy because a refused candidate still has to be closed below.
  auto filed = co_await add_local_candidate(state, candidate);
  if (filed) co_return;
  // A closed agent has closed the candidate already.
  if (filed.error() != IceError(IceErrorCode::ErrClosed)) {
    if (auto closed = co_await candidate->close(); !closed) {
      log(LogLevel::Warn, "[{}]: Failed to close candidate: {}", role_name(*state),
          closed.error().message());
    }
  }
  log(LogLevel::Warn, "[{}]: Failed to append to localCandidates and run onCandidateHdlr: {}",
      role_name(*state), filed.error().message());
}

asio::awaitable<void> gather_candidates_srflx_mapped(std::vector<NetworkType> network_types,
                                                     std::shared_ptr<const NatIpMapper> mapper,
                                                     std::shared_ptr<net::Net> network,
                                                     std::shared_ptr<IceAgentState> state,
                                                     std::uint16_t port_max,
                                                     std::uint16_t port_min, GatherStop stop) {
  const auto executor = co_await asio::this_coro::executor;
  WaitGroup children;
  for (const NetworkType network_type : network_types) {
    if (is_tcp(network_type)) continue;
    // The share is taken while the arguments are built, before the child can run, so the wait
    // below cannot miss it. A type listed twice gets two children and two sockets.
    asio::co_spawn(executor,
                   gather_srflx_mapped_on(network_type, mapper, network, state, port_max, port_min,
                                          stop, children.share()),
                   asio::detached);
  }
  co_await children.wait();
}

}  // namespace zb::ice
