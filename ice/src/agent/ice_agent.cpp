/*
 * Implements the agent's public operations: swapping in event handlers and taking the peer's
 * candidates. A remote candidate is ignored, registered directly, or first resolved through
 * multicast DNS; the work runs in detached tasks that hold shares of the agent's state, not a
 * reference to the agent. Resolution passes through query_within_bounds, which checks the name,
 * takes one of a limited number of places counted in the shared state, and bounds the wait. Only a
 * usable answer leads on to registration.
 */
#include "agent/ice_agent.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <string_view>
#include <utility>

#include "agent/agent_registration.hpp"
#include "diagnostics.hpp"
#include "zb/base/async/close_broadcast.hpp"
#include "zb/base/async/with_timeout.hpp"

namespace zb::ice {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kLocalSuffix = ".local";

template <class Function>
void install(HandlerSlot<Function>& slot, Function handler) {
  // The slot's old share goes with the exchange; a routine that loaded it keeps its own.
  (void)slot.exchange(std::make_shared<LockedHandler<Function>>(std::move(handler)));
}

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The form both sides generate: one label of 1 to 63 letters, digits or hyphens, then ".local".
bool is_single_label_local_name(std::string_view name) {
  // "abc.local" leaves the label "abc" and passes; ".local" leaves an empty label, and "a.b.local"
  // fails on its inner dot. The longest accepted name has 63 + 6 = 69 characters.
  if (!name.ends_with(kLocalSuffix)) return false;
  const std::string_view label = name.substr(0, name.size() - kLocalSuffix.size());
  return !label.empty() && label.size() <= 63 &&
         std::all_of(label.begin(), label.end(), is_name_character);
}

IceError mdns_error(std::string text) {
  return MdnsError{Error("mDNS: " + std::move(text))};
}

// Holds one of the agent's resolution places while it lives.
class ResolutionPlace {
 public:
  explicit ResolutionPlace(std::atomic<int>& running) : running_(running) {
    // fetch_add returns the count before this one: 31 takes the last of the 32 places, 32 is
    // refused and given back at once. Adding before testing keeps two callers from both taking the
    // last place.
    taken_ = running_.fetch_add(1) < kMaxMdnsResolutions;
    if (!taken_) running_.fetch_sub(1);
  }
  ResolutionPlace(const ResolutionPlace&) = delete;
  ResolutionPlace& operator=(const ResolutionPlace&) = delete;
  ~ResolutionPlace() {
    // A refused place has already undone its count, so only a taken one is given back.
    if (taken_) running_.fetch_sub(1);
  }
  bool taken() const { return taken_; }

 private:
  std::atomic<int>& running_;
  bool taken_ = false;
};

asio::awaitable<IceResult<MdnsAnswer>> query_within_bounds(IceAgentState& state, MdnsConn& conn,
                                                           const std::string& name) {
  if (!is_single_label_local_name(name)) {
    co_return std::unexpected(mdns_error(
        "the name is not one label of 1 to 63 letters, digits or hyphens before .local"));
  }
  // Held in the coroutine's frame across the query, so the place is freed on every way out, the
  // time limit included.
  const ResolutionPlace place(state.mdns_resolutions);
  if (!place.taken()) {
    co_return std::unexpected(
        mdns_error(fmt::format("{} resolutions are already running", kMaxMdnsResolutions)));
  }
  // The query's own close signal: held until the query has ended.
  CloseBroadcast caller;
  // Two results are nested here: the outer one is empty when the time ran out, the inner one is
  // the query's own answer or error and is passed on as it is.
  auto answer = co_await with_timeout(*state.context.clock, kMdnsResolutionLimit,
                                      conn.query(name, caller.subscriber));
  if (!answer) {
    co_return std::unexpected(
        mdns_error(fmt::format("no answer within {} seconds", kMdnsResolutionLimit.count())));
  }
  co_return std::move(*answer);
}

}  // namespace

void set_on_connection_state_change(IceAgent& agent, ConnectionStateHandler handler) {
  install(agent.state->on_connection_state_change_handler, std::move(handler));
}

void set_on_selected_pair_change(IceAgent& agent, SelectedPairHandler handler) {
  install(agent.state->on_selected_pair_change_handler, std::move(handler));
}

// gather_candidates refuses to start while this slot is empty, so this handler has to be installed
// first.
void set_on_candidate(IceAgent& agent, CandidateHandler handler) {
  install(agent.state->on_candidate_handler, std::move(handler));
}

asio::awaitable<IceResult<void>> add_remote_candidate(IceAgent& agent,
                                                      std::shared_ptr<Candidate> candidate) {
  const auto executor = co_await asio::this_coro::executor;
  // The candidate is dereferenced at once, so it must not be null.
  if (candidate->tcp_type() == TcpType::Active) {
    log(LogLevel::Info, "Ignoring remote candidate with tcpType active: {}", *candidate);
    co_return IceResult<void>{};
  }
  // Only the ending is tested here; the strict form of the name is checked later, in the resolving
  // task.
  if (candidate->candidate_type() == CandidateType::Host &&
      candidate->address().ends_with(kLocalSuffix)) {
    if (agent.mdns_mode == MdnsMode::Disabled) {
      log(LogLevel::Warn, "remote mDNS candidate added, but mDNS is disabled: ({})",
          candidate->address());
      co_return IceResult<void>{};
    }
    asio::co_spawn(
        executor, resolve_remote_mdns_candidate(agent.state, std::move(candidate), agent.mdns_conn),
        asio::detached);
    co_return IceResult<void>{};
  }
  // The lambda owns shares of the state and the candidate, and co_spawn keeps it until the
  // coroutine ends, so the reference passed on stays valid.
  asio::co_spawn(
      executor,
      [state = agent.state, candidate = std::move(candidate)]() -> asio::awaitable<void> {
        co_await register_remote_candidate(*state, candidate);
      },
      asio::detached);
  co_return IceResult<void>{};
}

asio::awaitable<void> resolve_remote_mdns_candidate(std::shared_ptr<IceAgentState> state,
                                                    std::shared_ptr<Candidate> candidate,
                                                    std::shared_ptr<MdnsConn> conn) {
  if (!conn) co_return;
  // A copy in this frame, because the query takes the name by reference and is awaited.
  const std::string name = candidate->address();
  const auto answer = co_await query_within_bounds(*state, *conn, name);
  if (!answer) {
    log(LogLevel::Warn, "Failed to discover mDNS candidate {}: {}", name, answer.error().message());
    co_return;
  }
  // An answer the candidate does not accept drops it without a log line.
  if (!candidate->set_resolved_ip(answer->ip)) co_return;
  co_await register_remote_candidate(*state, std::move(candidate));
}

}  // namespace zb::ice
