#pragma once

// The one shared record behind an ICE agent, and the operations that own it. Every operation
// and every task of the agent holds a share of it; its locks are asynchronous (a waiting task
// suspends, first come first served), and no operation holds two of them at once except
// where the selectors say so.

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/agent_config.hpp"
#include "agent/agent_conn.hpp"
#include "agent/candidate_pair.hpp"
#include "agent/locked.hpp"
#include "candidate/candidate.hpp"
#include "stun/stun_message.hpp"
#include "zb/base/async/atomic_slot.hpp"
#include "zb/base/async/channel.hpp"
#include "zb/base/async/close_broadcast.hpp"

namespace zb::ice {

enum class IceConnectionState : std::uint8_t {
  Unspecified = 0,
  New = 1,
  Checking = 2,
  Connected = 3,
  Completed = 4,
  Failed = 5,
  Disconnected = 6,
  Closed = 7,
};

// "Unspecified", "New", "Checking", "Connected", "Completed", "Failed", "Disconnected",
// "Closed".
std::string_view connection_state_text(IceConnectionState state);

struct UfragPwd {
  std::string local_ufrag;
  std::string local_pwd;
  std::string remote_ufrag;
  std::string remote_pwd;
};

// A binding request sent and not yet answered or expired.
struct PendingBindingRequest {
  // Monotonic nanoseconds at which the record was made, just before the send.
  std::int64_t timestamp = 0;
  stun::TransactionId transaction_id{};
  // The remote candidate's resolved address the request went to.
  SocketAddr destination;
  bool is_use_candidate = false;
};

// A bare event on a channel, carrying nothing.
using Signal = std::monostate;

// An item of the candidate channel: a new local candidate, or null for the end of gathering.
using CandidateItem = std::shared_ptr<Candidate>;

// The handlers the layer above installs; each returns an operation that the event routine
// awaits before it takes the next event.
using ConnectionStateHandler = std::function<boost::asio::awaitable<void>(IceConnectionState)>;
using SelectedPairHandler = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<Candidate> local, std::shared_ptr<Candidate> remote)>;
using CandidateHandler = std::function<boost::asio::awaitable<void>(CandidateItem)>;

// An installed handler with the lock that keeps its calls from overlapping.
template <class Function>
struct LockedHandler {
  explicit LockedHandler(Function function) : call(std::move(function)) {}
  AsyncLock lock;
  const Function call;
};

template <class Function>
using HandlerSlot = AtomicSlot<LockedHandler<Function>>;

// The check loop's two inputs, taken out once by the start of the checks.
struct CheckLoopReceivers {
  ChannelReceiver<Signal> done;
  ChannelReceiver<bool> check_request;
};

// The one-time start of the checks: local candidates registered before it subscribe, and
// dropping the whole value closes the broadcast.
struct StartedSignal {
  CloseBroadcast broadcast;
  CloseSubscriber subscribe() const { return broadcast.subscriber; }
};

using CandidateMap = std::map<NetworkType, std::vector<std::shared_ptr<Candidate>>>;

template <class T>
using LockedSender = AsyncLocked<std::optional<ChannelSender<T>>>;

struct IceAgentState {
  IceAgentState(const IceAgentConfig& config, CandidateContext context,
                ChannelSender<bool> check_request);
  IceAgentState(const IceAgentState&) = delete;
  IceAgentState& operator=(const IceAgentState&) = delete;

  // The clock the agent measures on and the random source it draws from; they outlive it.
  const CandidateContext context;

  // Zero at creation; construction writes the configured values or the defaults before the
  // record is shared.
  AgentTimings timings;

  // Role and credentials.
  std::atomic<bool> is_controlling;
  std::atomic<bool> lite;
  const std::uint64_t tie_breaker;
  AsyncLocked<UfragPwd> ufrag_pwd;

  // Connection state.
  std::atomic<IceConnectionState> connection_state{IceConnectionState::New};
  // Monotonic nanoseconds of the last keepalive; 0 means never.
  std::atomic<std::int64_t> last_keepalive_at{0};
  mutable std::mutex start_time_mutex;
  std::int64_t start_time;
  AsyncLocked<std::shared_ptr<CandidatePair>> nominated_pair;
  const std::shared_ptr<IceAgentConn> agent_conn = std::make_shared<IceAgentConn>();

  // Candidates and pending requests.
  AsyncLocked<CandidateMap> local_candidates;
  AsyncLocked<CandidateMap> remote_candidates;
  AsyncLocked<std::vector<PendingBindingRequest>> pending_binding_requests;

  // Channels, each with room for one item.
  ChannelSender<bool> check_request_sender;
  // The gathering run holds a second share of this slot.
  std::shared_ptr<LockedSender<CandidateItem>> candidate_sender =
      std::make_shared<LockedSender<CandidateItem>>();
  LockedSender<Signal> pair_change_sender;
  LockedSender<IceConnectionState> state_sender;
  LockedSender<Signal> connected_sender;
  AsyncLocked<std::optional<ChannelReceiver<Signal>>> connected_receiver;
  LockedSender<Signal> done_sender;
  // Set by close as it drops the done sender, before it closes the candidates. Read under a
  // candidate map's lock, it stops a registration that would otherwise file a candidate after
  // those closes.
  std::atomic<bool> closed{false};
  AsyncLocked<std::optional<CheckLoopReceivers>> check_loop_receivers;
  AsyncLocked<std::optional<StartedSignal>> started_signal;

  // Handler slots, empty at creation; a replaced handler takes effect from the next event.
  HandlerSlot<ConnectionStateHandler> on_connection_state_change_handler;
  HandlerSlot<SelectedPairHandler> on_selected_pair_change_handler;
  HandlerSlot<CandidateHandler> on_candidate_handler;

  // Resolutions of the peer's ".local" candidates running now.
  std::atomic<int> mdns_resolutions{0};
};

// The receivers of the three event channels, for the event routines.
struct EventReceivers {
  ChannelReceiver<IceConnectionState> state;
  ChannelReceiver<CandidateItem> candidate;
  ChannelReceiver<Signal> pair_change;
};

struct NewAgentState {
  std::unique_ptr<IceAgentState> state;
  EventReceivers receivers;
};

// The record with every channel made, the role and lite flag of `config`, a random tie-breaker,
// the start time now, and its time settings at zero.
NewAgentState new_agent_state(const IceAgentConfig& config, CandidateContext context);

// Starts the selected-pair routine, then the state-and-candidate routine, on `executor`, each
// with a share of the state; does not wait for them.
void start_event_routines(const std::shared_ptr<IceAgentState>& state, EventReceivers receivers,
                          const boost::asio::any_io_executor& executor);

// "controlling" or "controlled", as the role is now.
std::string_view role_name(const IceAgentState& state);

// Appends a new pair at the end of the check list; no duplicate check.
boost::asio::awaitable<void> add_pair(IceAgentState& state, std::shared_ptr<Candidate> local,
                                      std::shared_ptr<Candidate> remote);

// The earliest pair of the check list with these candidates, or null.
boost::asio::awaitable<std::shared_ptr<CandidatePair>> find_pair(IceAgentState& state,
                                                                 const Candidate& local,
                                                                 const Candidate& remote);

// With a pair: marks it nominated, selects it, moves to Connected, signals the pair change and
// closes the connected channel. With null: only clears the selection.
boost::asio::awaitable<void> set_selected_pair(IceAgentState& state,
                                               std::shared_ptr<CandidatePair> pair);

// Asks the check loop for one extra pass without waiting; requests made while one is waiting
// collapse into it.
void request_check(IceAgentState& state);

}  // namespace zb::ice

template <>
struct fmt::formatter<zb::ice::IceConnectionState> : fmt::formatter<std::string_view> {
  auto format(zb::ice::IceConnectionState state, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(zb::ice::connection_state_text(state), context);
  }
};
