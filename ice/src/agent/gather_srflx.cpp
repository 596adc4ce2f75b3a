// Server-reflexive candidates: the public address a STUN server sees for a fresh UDP socket.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/this_coro.hpp>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_gather.hpp"
#include "candidate/candidate.hpp"
#include "diagnostics.hpp"
#include "stun/stun_attributes.hpp"
#include "stun/stun_message.hpp"
#include "util/local_addresses.hpp"
#include "zb/base/async/race.hpp"
#include "zb/base/async/wait_group.hpp"

namespace zb::ice {

namespace {

namespace asio = boost::asio;

// One server asked over one network type. The spawned coroutine owns it by value, as it runs
// detached from the loops that fill it.
struct SrflxQuery {
  IceUrl url;
  NetworkType network_type = NetworkType::Udp4;
  std::uint16_t port_max = 0;
  std::uint16_t port_min = 0;
  std::shared_ptr<net::Net> network;
  std::shared_ptr<IceAgentState> state;
};

// Resolves the server, binds a fresh socket, asks for the mapped address and files the candidate.
// A failure ends only this query, and every exit after the bind closes the socket unless the
// candidate was filed.
asio::awaitable<void> query_one_server(SrflxQuery query, GatherStop stop,
                                       [[maybe_unused]] WaitGroup::Share share) {
  IceAgentState& state = *query.state;
  const std::string network_text(network_type_text(query.network_type));
  // Everything but Udp4 is treated as IPv6 here, which holds because the spawner leaves out the
  // TCP types.
  const bool ipv4 = query.network_type == NetworkType::Udp4;
  const std::string server = join_host_port(query.url.host, query.url.port);

  auto resolved = co_await unless_stopped(stop, net::resolve_addr(*query.network, ipv4, server));
  // An empty optional means gathering was stopped, which ends the query without a message; a
  // filled one holds the result or its error.
  if (!resolved) co_return;
  if (!*resolved) {
    log(LogLevel::Warn, "[{}]: failed to resolve stun host: {}: {}", role_name(state), server,
        resolved->error().cause());
    co_return;
  }
  const SocketAddr server_addr = **resolved;

  // The socket must be of the same family as the resolved server address, or it could not send to
  // it. Port 0 leaves the choice to the given port range.
  const asio::ip::address unspecified = ipv4 ? asio::ip::address(asio::ip::address_v4::any())
                                             : asio::ip::address(asio::ip::address_v6::any());
  auto bound = co_await unless_stopped(
      stop, bind_udp_in_port_range(*query.network, query.port_max, query.port_min,
                                   {unspecified, 0}, *state.context.random));
  if (!bound) co_return;
  if (!*bound) {
    log(LogLevel::Warn, "[{}]: Failed to listen for {}: {}", role_name(state),
        format_socket_addr(server_addr), bound->error().message());
    co_return;
  }
  const std::shared_ptr<net::PacketConn> conn = std::move(**bound);

  auto mapped = co_await unless_stopped(
      stop, stun_binding_query(*conn, server_addr, kStunQueryLimit, *state.context.clock,
                               *state.context.random));
  // Stopped and failed queries share the clean-up, but only a failure is logged.
  if (!mapped || !*mapped) {
    if (mapped) {
      log(LogLevel::Warn, "[{}]: could not get server reflexive address {} {}: {}",
          role_name(state), network_text, query.url.display(), mapped->error().message());
    }
    (void)co_await conn->close();
    co_return;
  }
  const SocketAddr reflexive = **mapped;
  const auto local = conn->local_addr();
  if (!local) {
    (void)co_await conn->close();
    co_return;
  }

  SrflxCandidateParams params;
  // The candidate announces the address the server saw, yet keeps the very socket that asked: the
  // NAT's mapping belongs to that socket, and another one would appear under a different port.
  params.base.network_text = network_text;
  params.base.address = format_ip(reflexive.ip);
  params.base.port = reflexive.port;
  params.base.component = 1;
  params.base.conn = conn;
  // The related address is the socket's own, as it was before translation.
  params.rel_addr = format_ip(local->ip);
  params.rel_port = local->port;
  auto candidate = new_server_reflexive_candidate(std::move(params), state.context);
  if (!candidate) {
    log(LogLevel::Warn, "[{}]: Failed to create server reflexive candidate: {} {} {}: {}",
        role_name(state), network_text, format_ip(reflexive.ip), reflexive.port,
        candidate.error().message());
    (void)co_await conn->close();
    co_return;
  }
  // The candidate now holds the socket, so it is not closed here.
  co_await file_gathered_candidate(query.state, std::move(*candidate));
}

}  // namespace

// Sends one binding request and waits for its answer. The request is not repeated, so a lost
// datagram in either direction ends in the deadline error. The buffer and the request live in this
// frame, while `conn`, `clock` and `random` must outlive it.
asio::awaitable<IceResult<SocketAddr>> stun_binding_query(net::PacketConn& conn,
                                                          const SocketAddr& server,
                                                          std::chrono::nanoseconds limit,
                                                          const MonotonicClock& clock,
                                                          RandomSource& random) {
  using namespace zb::race_operators;
  stun::Message request;
  request.type = stun::kBindingRequest;
  request.transaction_id = stun::new_transaction_id(random);
  if (auto sent = co_await conn.send_to(request.encode(), server); !sent) {
    co_return std::unexpected(IceError(UtilError{std::move(sent.error())}));
  }

  // The deadline is fixed once, so ignored datagrams do not extend it: with a limit of 5 seconds
  // and a stray datagram after 4, one second remains. The sum treats the clock's value as
  // nanoseconds.
  const std::int64_t deadline = clock.now() + limit.count();
  std::vector<std::uint8_t> buffer(kStunAnswerBuffer);
  while (true) {
    auto outcome = co_await (conn.recv_from(buffer) || clock.sleep_until(deadline));
    // Index 1 is the sleep, so the limit has passed without a matching answer.
    if (outcome.index() != 0) co_return std::unexpected(IceError::other("deadline has elapsed"));
    auto& received = std::get<0>(outcome);
    if (!received) co_return std::unexpected(IceError::other(received.error().cause()));
    // Only the bytes just received are decoded; the rest of the reused buffer may hold remains of
    // a longer, earlier datagram.
    auto answer = stun::decode(std::span(buffer).first(received->size));
    // Datagrams that are not STUN or carry another transaction ID are skipped, and the wait goes
    // on.
    if (!answer || answer->transaction_id != request.transaction_id) continue;
    auto mapped = stun::get_xor_address(*answer, stun::kAttrXorMappedAddress);
    // A matching answer without a readable mapped address fails at once, since no better answer to
    // this request is expected.
    if (!mapped) co_return std::unexpected(IceError(StunError{std::move(mapped.error())}));
    co_return *mapped;
  }
}

asio::awaitable<void> gather_candidates_srflx(std::vector<IceUrl> urls,
                                              std::vector<NetworkType> network_types,
                                              std::uint16_t port_max, std::uint16_t port_min,
                                              std::shared_ptr<net::Net> network,
                                              std::shared_ptr<IceAgentState> state,
                                              GatherStop stop) {
  const auto executor = co_await asio::this_coro::executor;
  WaitGroup queries;
  // Starts one query per pair of UDP type and URL: Udp4 and Udp6 with two URLs make four queries,
  // each with its own socket.
  for (const NetworkType network_type : network_types) {
    if (is_tcp(network_type)) continue;
    for (const IceUrl& url : urls) {
      // The URL is copied, not moved, because the next network type goes through the same list
      // again.
      asio::co_spawn(executor,
                     query_one_server({url, network_type, port_max, port_min, network, state},
                                      stop, queries.share()),
                     asio::detached);
    }
  }
  // Returns when the last query has ended; each one is bounded by `stop` while it resolves, binds
  // and asks the server.
  co_await queries.wait();
}

}  // namespace zb::ice
