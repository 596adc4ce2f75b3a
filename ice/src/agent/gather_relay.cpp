// Relay candidates: one relayed UDP address allocated on each TURN server, reached over UDP or
// over one TCP connection.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_gather.hpp"
#include "candidate/candidate.hpp"
#include "diagnostics.hpp"
#include "turn/turn_client.hpp"
#include "turn_tcp/turn_tcp_conn.hpp"
#include "zb/base/async/wait_group.hpp"
#include "zb/base/async/with_timeout.hpp"

namespace zb::ice {

namespace {

namespace asio = boost::asio;

// The relayed address is always UDP, whichever transport reaches the server.
constexpr std::string_view kRelayNetwork = "udp4";

// The connection a TURN client talks through, with the server address text it is given.
struct ServerConn {
  // Shared because the TURN client, through its settings, and the gathering coroutine both hold
  // it; the latter needs it to clean up after a failure.
  std::shared_ptr<net::PacketConn> conn;
  std::string server;
};

// Resolves `server` once and opens the stream to that one address, so that the TURN client is
// given the very peer the stream accepts, however many addresses the name has.
asio::awaitable<net::NetResult<ServerConn>> open_turn_tcp(net::Net& network, std::string server,
                                                          const CandidateContext& context) {
  auto addresses = co_await network.resolve(server);
  if (!addresses) co_return std::unexpected(std::move(addresses.error()));
  // A lookup can succeed with no addresses, and front() on an empty container is undefined, so
  // this case becomes an error of its own.
  if (addresses->empty()) {
    co_return net::io_failure(net::IoKind::InvalidInput, "could not resolve to any address");
  }
  std::string literal = format_socket_addr(addresses->front());
  auto opened = co_await TurnTcpConn::open(network, literal, *context.clock, *context.random);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The literal is moved out only now, after the open that was given it has completed.
  co_return ServerConn{std::move(*opened), std::move(literal)};
}

// What one server's coroutine needs, owned by value: the coroutine is spawned detached and must
// not refer to the loop variables of its spawner.
struct RelayTask {
  IceUrl url;
  std::shared_ptr<net::Net> network;
  std::shared_ptr<IceAgentState> state;
};

// Closes the TURN client, before it the relay connection when there is one, and without an
// allocation the connection to the server too, which a UDP socket would otherwise keep open
// (an allocation's release still needs it, and frees it with the client). Their outcomes are of
// no use to a failed gathering.
asio::awaitable<void> discard(TurnClient& client, net::PacketConn& to_server,
                              net::PacketConn* relay = nullptr) {
  if (relay) (void)co_await relay->close();
  (void)co_await client.close();
  if (!relay) (void)co_await to_server.close();
}

// Takes one server from connection to registered candidate. `share` is not used in the body; it
// lives as long as the coroutine does, which is what the spawner's wait group waits for. Each exit
// after the server connection exists either closes what was opened or hands it to the candidate.
asio::awaitable<IceResult<void>> gather_relay_for_url(RelayTask task, GatherStop stop,
                                                      [[maybe_unused]] WaitGroup::Share share) {
  IceAgentState& state = *task.state;
  const CandidateContext& context = state.context;
  const std::string server = join_host_port(task.url.host, task.url.port);
  // Turns URLs pass the spawner's filter but match neither transport branch below, so they end in
  // the warning about an unhandled URL.
  const bool turn = task.url.scheme == IceUrlScheme::Turn;

  ServerConn to_server;
  if (turn && task.url.proto == IceUrlProto::Tcp) {
    auto opened = co_await unless_stopped(
        stop, with_timeout(*context.clock, kTurnTcpOpenLimit,
                           open_turn_tcp(*task.network, server, context)));
    // The result has three layers: the outer optional is empty after a stop, the next one is empty
    // when the time limit ran out, and the innermost holds the connection or the open error. Only
    // the last two are logged.
    if (!opened) co_return IceResult<void>{};
    if (!*opened || !**opened) {
      const std::string cause =
          *opened ? (**opened).error().cause()
                  : fmt::format("no connection within {} seconds", kTurnTcpOpenLimit.count());
      log(LogLevel::Warn, "TURN TCP connection failed: {}", cause);
      co_return IceResult<void>{};
    }
    to_server = std::move(***opened);
  } else if (turn && task.url.proto == IceUrlProto::Udp) {
    // Port 0 lets the system pick any free port; no port range is applied to relay sockets. This
    // wait does not watch `stop`, which is why it is checked again further down.
    auto bound = co_await task.network->bind_udp({asio::ip::address_v4::any(), 0});
    if (!bound) {
      log(LogLevel::Warn, "[{}]: Failed to listen due to error: {}", role_name(state),
          bound.error().cause());
      co_return IceResult<void>{};
    }
    to_server = {std::move(*bound), server};
  } else {
    log(LogLevel::Warn, "[{}]: Unable to handle URL in gather_candidates_relay {}",
        role_name(state), task.url.display());
    co_return IceResult<void>{};
  }
  // This side's address towards the server becomes the candidate's related address. It is read
  // before a client exists, so a failure only has the connection to close.
  const auto local = to_server.conn->local_addr();
  if (!local) {
    (void)co_await to_server.conn->close();
    co_return std::unexpected(IceError(UtilError{local.error()}));
  }
  // Last check before the client is built: up to here closing the connection is enough, afterwards
  // the client has to be closed too.
  if (stop.is_closed()) {
    (void)co_await to_server.conn->close();
    co_return IceResult<void>{};
  }

  TurnClientSettings settings;
  settings.turn_server = to_server.server;
  // The credentials are moved out of the URL, so `task.url` is incomplete from here on and the
  // messages below name the server by `server` instead.
  settings.username = std::move(task.url.username);
  settings.password = std::move(task.url.password);
  settings.conn = to_server.conn;
  settings.network = task.network;
  settings.clock = context.clock;
  settings.random = context.random;
  auto created = co_await TurnClient::create(std::move(settings));
  // There is no client to close yet, so the connection is closed directly instead of through
  // discard().
  if (!created) {
    (void)co_await to_server.conn->close();
    log(LogLevel::Warn, "[{}]: Failed to build new turn.Client {} {}\n", role_name(state),
        server, created.error().to_string());
    co_return IceResult<void>{};
  }
  const std::shared_ptr<TurnClient> client = std::move(*created);
  // The client has to be listening before the allocation is requested, and a failure here already
  // needs discard() because the client exists.
  if (auto listening = co_await client->listen(); !listening) {
    co_await discard(*client, *to_server.conn);
    log(LogLevel::Warn, "[{}]: Failed to listen on turn.Client {} {}", role_name(state), server,
        listening.error().to_string());
    co_return IceResult<void>{};
  }
  auto allocated = co_await unless_stopped(stop, client->allocate());
  // Stopped while allocating: no relay connection was obtained, so discard() is called without one
  // and closes the connection to the server as well.
  if (!allocated) {
    co_await discard(*client, *to_server.conn);
    co_return IceResult<void>{};
  }
  if (!*allocated) {
    co_await discard(*client, *to_server.conn);
    log(LogLevel::Warn, "[{}]: Failed to allocate on turn.Client {} {}", role_name(state), server,
        allocated->error().to_string());
    co_return IceResult<void>{};
  }
  // From here an allocation exists, and failures pass the relay to discard(), which closes it
  // before the client and leaves the server connection to the client.
  const std::shared_ptr<net::PacketConn> relay = std::move(**allocated);
  const auto relayed = relay->local_addr();
  if (!relayed) {
    co_await discard(*client, *to_server.conn, relay.get());
    co_return std::unexpected(IceError(UtilError{relayed.error()}));
  }

  RelayCandidateParams params;
  params.base.network_text = std::string(kRelayNetwork);
  params.base.address = format_ip(relayed->ip);
  params.base.port = relayed->port;
  params.base.component = 1;
  // The candidate sends through the relay connection, not through the socket to the server; that
  // one's address only appears as the related address.
  params.base.conn = relay;
  params.rel_addr = format_ip(local->ip);
  params.rel_port = local->port;
  // The client goes along with the relay connection, since `client` itself is gone once this
  // coroutine ends.
  params.relay_client = client;
  auto candidate = new_relay_candidate(std::move(params), context);
  if (!candidate) {
    co_await discard(*client, *to_server.conn, relay.get());
    log(LogLevel::Warn, "[{}]: Failed to create relay candidate: {} {}: {}", role_name(state),
        kRelayNetwork, format_socket_addr(*relayed), candidate.error().message());
    co_return IceResult<void>{};
  }
  co_await file_gathered_candidate(task.state, std::move(*candidate));
  co_return IceResult<void>{};
}

}  // namespace

asio::awaitable<void> gather_candidates_relay(std::vector<IceUrl> urls,
                                              std::shared_ptr<net::Net> network,
                                              std::shared_ptr<IceAgentState> state,
                                              GatherStop stop) {
  // The tasks are spawned on the executor of this coroutine and run concurrently, so a slow server
  // does not delay the start of the others.
  const auto executor = co_await asio::this_coro::executor;
  WaitGroup tasks;
  for (IceUrl& url : urls) {
    // URLs of other schemes are passed over silently, as they cannot yield a relay.
    if (url.scheme != IceUrlScheme::Turn && url.scheme != IceUrlScheme::Turns) continue;
    // A server without its credentials costs only its own candidate.
    if (url.username.empty()) {
      log(LogLevel::Error, "[{}]:Failed to gather relay candidates: {}", role_name(*state),
          IceError(IceErrorCode::ErrUsernameEmpty).variant_name());
      continue;
    }
    if (url.password.empty()) {
      log(LogLevel::Error, "[{}]: Failed to gather relay candidates: {}", role_name(*state),
          IceError(IceErrorCode::ErrPasswordEmpty).variant_name());
      continue;
    }
    // The URL can be moved out because each element is visited once; `network`, `state` and `stop`
    // are copied for each task.
    asio::co_spawn(executor,
                   gather_relay_for_url({std::move(url), network, state}, stop, tasks.share()),
                   asio::detached);
  }
  // Returns once the spawned tasks have ended, whether or not they produced a candidate.
  co_await tasks.wait();
}

}  // namespace zb::ice
