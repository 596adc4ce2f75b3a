/*
 * Builds, restarts and closes an agent around one shared IceAgentState. create_ice_agent checks
 * the configuration, fills in the agent and starts its event routines, then leaves the local
 * credentials and the selector to restart_agent, so a first start and a later restart take the
 * same path. The state's done_sender doubles as the mark of an open agent: close_agent empties it
 * under its lock, and from then on a restart or a second close gets ErrClosed. Each lock here is
 * held in a scope of its own and released before the next step.
 */
#include "agent/agent.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <string_view>

#include "agent/agent_internal.hpp"
#include "agent/agent_selector.hpp"
#include "diagnostics.hpp"
#include "mdns/mdns.hpp"
#include "nat_ip_mapper.hpp"
#include "rand/random_identifiers.hpp"

namespace zb::ice {

namespace {

namespace asio = boost::asio;

// Both limits are compared with the length in bytes times eight, not with the randomness of the
// text.
constexpr std::size_t kMinUfragBits = 24;
constexpr std::size_t kMinPwdBits = 128;

constexpr std::string_view kMdnsSuffix = ".local";

// At least 6 bytes, ending in ".local", with that one dot alone.
bool is_valid_mdns_host_name(std::string_view name) {
  // "abc.local" passes with its one dot; "a.b.local" has two and is refused.
  return name.size() >= kMdnsSuffix.size() && name.ends_with(kMdnsSuffix) &&
         std::count(name.begin(), name.end(), '.') == 1;
}

bool has_type(const std::vector<CandidateType>& types, CandidateType type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// The configuration checks that fail before any task of the agent runs.
IceResult<std::optional<NatIpMapper>> check_agent_config(
    const IceAgentConfig& config, bool lite, const std::vector<CandidateType>& candidate_types) {
  // The list arrives with its defaults filled in, so a lite agent that configures no types fails
  // here too: it has to ask for exactly one Host entry.
  if (lite && candidate_types != std::vector{CandidateType::Host}) {
    return std::unexpected(IceError(IceErrorCode::ErrLiteUsingNonHostCandidates));
  }
  // Servers are of use only to server reflexive and relay candidates, so with neither kind allowed
  // the URLs could never be used.
  if (!config.urls.empty() && !has_type(candidate_types, CandidateType::ServerReflexive) &&
      !has_type(candidate_types, CandidateType::Relay)) {
    return std::unexpected(IceError(IceErrorCode::ErrUselessUrlsProvided));
  }
  // An empty optional is a success without any mapping, which the caller tells apart from an
  // error.
  return init_nat_ip_mapping(config, config.multicast_dns_mode, candidate_types);
}

template <class T>
asio::awaitable<void> drop_sender(LockedSender<T>& slot) {
  // Waiting for the lock lets a task that is using the sender under it finish before the sender
  // goes away.
  const auto guard = co_await slot.lock.acquire();
  slot.value.reset();
}

}  // namespace

asio::awaitable<IceResult<IceAgent>> create_ice_agent(IceAgentConfig config,
                                                      CandidateContext context) {
  std::string mdns_name = config.multicast_dns_host_name.empty()
                              ? generate_mdns_host_name(*context.random)
                              : config.multicast_dns_host_name;
  // Checked before the connection is opened, so this early return has nothing to close.
  if (!is_valid_mdns_host_name(mdns_name)) {
    co_return std::unexpected(IceError(IceErrorCode::ErrInvalidMulticastDnshostName));
  }
  std::shared_ptr<net::Net> network =
      config.net ? config.net : std::shared_ptr<net::Net>(std::make_shared<net::SystemNet>());
  const MdnsMode mode = config.multicast_dns_mode;
  std::shared_ptr<MdnsConn> mdns_conn;
  // A failure leaves mdns_conn null and construction goes on without multicast DNS.
  if (auto opened = co_await create_mdns_conn(mode, mdns_name, config.multicast_dns_dest_addr,
                                              *network, *context.clock)) {
    mdns_conn = std::move(*opened);
  } else {
    log(LogLevel::Warn, "Failed to initialize mDNS {}: {}", mdns_name, opened.error().message());
  }

  // This call and the checks below read `config` by reference, so they must stay ahead of the
  // moves out of it further down.
  auto made = new_agent_state(config, context);
  made.state->timings = timings_with_defaults(config);
  auto candidate_types = candidate_types_with_default(config);
  auto mapper = check_agent_config(config, made.state->lite.load(), candidate_types);
  if (!mapper) {
    co_await close_mdns_conn(mdns_conn);
    co_return std::unexpected(mapper.error());
  }
  if (network->is_virtual()) {
    log(LogLevel::Warn, "vnet is enabled");
    if (mode != MdnsMode::Disabled) log(LogLevel::Warn, "vnet does not support mDNS yet");
  }

  IceAgent agent;
  agent.state = std::move(made.state);
  agent.mdns_name = std::move(mdns_name);
  agent.mdns_mode = mode;
  agent.mdns_conn = std::move(mdns_conn);
  agent.candidate_types = std::move(candidate_types);
  agent.network_types = std::move(config.network_types);
  agent.urls = std::move(config.urls);
  agent.udp_network = std::move(config.udp_network);
  agent.net = std::move(network);
  agent.interface_filter = std::move(config.interface_filter);
  agent.ip_filter = std::move(config.ip_filter);
  // The outer star opens the result, the inner one the optional; the mapper is shared as const, so
  // holders of the agent cannot change it.
  if (*mapper) agent.nat_mapper = std::make_shared<const NatIpMapper>(std::move(**mapper));
  agent.include_loopback = config.include_loopback;

  // made.state was moved into the agent above, hence agent.state here.
  start_event_routines(agent.state, std::move(made.receivers), co_await asio::this_coro::executor);
  if (auto restarted =
          co_await restart_agent(agent, std::move(config.local_ufrag), std::move(config.local_pwd));
      !restarted) {
    // The event routines are running by now, so closing the connection alone is not enough:
    // close_agent also drops the senders. Its own result is discarded in favour of the restart's
    // error.
    co_await close_mdns_conn(agent.mdns_conn);
    (void)co_await close_agent(agent);
    co_return std::unexpected(restarted.error());
  }
  co_return agent;
}

asio::awaitable<IceResult<void>> restart_agent(IceAgent& agent, std::string ufrag,
                                               std::string pwd) {
  IceAgentState& state = *agent.state;
  if (ufrag.empty()) ufrag = generate_local_ufrag(*state.context.random);
  if (pwd.empty()) pwd = generate_local_pwd(*state.context.random);
  // "abc" gives 3 * 8 = 24 bits and passes, "ab" gives 16 and fails; a password needs 16 bytes, as
  // 15 give only 120 bits.
  if (ufrag.size() * 8 < kMinUfragBits) {
    co_return std::unexpected(IceError(IceErrorCode::ErrLocalUfragInsufficientBits));
  }
  if (pwd.size() * 8 < kMinPwdBits) {
    co_return std::unexpected(IceError(IceErrorCode::ErrLocalPwdInsufficientBits));
  }
  // Up to here nothing in the agent has changed, so these refusals leave it as it was.
  if (agent.gathering_state->load() == GatheringState::Gathering) {
    co_return std::unexpected(IceError(IceErrorCode::ErrRestartWhenGathering));
  }
  agent.gathering_state->store(GatheringState::New);
  {
    const auto guard = co_await state.done_sender.lock.acquire();
    if (!state.done_sender.value) co_return std::unexpected(IceError(IceErrorCode::ErrClosed));
  }
  {
    const auto guard = co_await state.ufrag_pwd.lock.acquire();
    // The two empty members wipe the remote credentials, which belong to the session that ends
    // here.
    state.ufrag_pwd.value = {std::move(ufrag), std::move(pwd), {}, {}};
  }
  {
    // A late response to a check from before the restart then finds no record to match.
    const auto guard = co_await state.pending_binding_requests.lock.acquire();
    state.pending_binding_requests.value.clear();
  }
  {
    const auto guard = co_await state.agent_conn->checklist.lock.acquire();
    state.agent_conn->checklist.value.clear();
  }
  // The selected pair is held apart from the check list, so clearing the list does not drop it;
  // left in place, IceAgentConn::send would go on writing over the old pair.
  log(LogLevel::Trace, "[{}]: Set selected candidate pair: {}", role_name(state), "None");
  (void)state.agent_conn->selected_pair.exchange(nullptr);
  // Candidates close only after the pairs and the selection are gone, so that a send in between
  // finds no pair instead of a closed candidate.
  co_await close_all_candidates(state);
  co_await start_selector(state);
  // An agent that is still New stays New, while one that had moved on, say to Failed, goes back to
  // Checking.
  if (state.connection_state.load() != IceConnectionState::New) {
    co_await update_connection_state(state, IceConnectionState::Checking);
  }
  co_return IceResult<void>{};
}

asio::awaitable<std::pair<std::string, std::string>> local_credentials(const IceAgent& agent) {
  auto& credentials = agent.state->ufrag_pwd;
  // Both strings are copied under one lock, so they belong together even when a restart replaces
  // them meanwhile.
  const auto guard = co_await credentials.lock.acquire();
  co_return std::pair{credentials.value.local_ufrag, credentials.value.local_pwd};
}

asio::awaitable<IceResult<void>> close_agent(IceAgent& agent) {
  IceAgentState& state = *agent.state;
  // A gathering run that outlived the close would file candidates nobody closes.
  if (agent.gather_cancel) agent.gather_cancel();
  // get_if gives null for the port range form, which has no shared entry to release; the mux keeps
  // its entries by local username fragment.
  if (const auto* muxed = std::get_if<UdpMuxed>(&agent.udp_network.form); muxed && muxed->mux) {
    const auto [ufrag, pwd] = co_await local_credentials(agent);
    muxed->mux->release_ufrag(ufrag);
  }
  co_await close_mdns_conn(agent.mdns_conn);
  {
    // Test and reset share one lock, so of two closes racing here only the first goes on and the
    // steps below run once.
    const auto guard = co_await state.done_sender.lock.acquire();
    if (!state.done_sender.value) co_return std::unexpected(IceError(IceErrorCode::ErrClosed));
    state.done_sender.value.reset();
    state.closed.store(true);
  }
  co_await close_all_candidates(state);
  {
    const auto guard = co_await state.started_signal.lock.acquire();
    state.started_signal.value.reset();
  }
  state.agent_conn->packet_buffer.close();
  // Announced while state_sender still exists; after the drops below the Closed event would have
  // no channel to travel on.
  co_await update_connection_state(state, IceConnectionState::Closed);
  co_await drop_sender(*state.candidate_sender);
  co_await drop_sender(state.pair_change_sender);
  co_await drop_sender(state.state_sender);
  // From here on send and recv on the connection answer "Conn is closed".
  state.agent_conn->done.exchange(true);
  co_return IceResult<void>{};
}

asio::awaitable<std::vector<std::shared_ptr<Candidate>>> collect_local_candidates(
    const IceAgent& agent) {
  auto& candidates = agent.state->local_candidates;
  const auto guard = co_await candidates.lock.acquire();
  std::vector<std::shared_ptr<Candidate>> collected;
  for (const auto& [network_type, list] : candidates.value) {
    collected.insert(collected.end(), list.begin(), list.end());
  }
  co_return collected;
}

}  // namespace zb::ice
