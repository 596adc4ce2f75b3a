/*
 * Builds the agent's shared record, connects its channels to the routines that read them, and
 * keeps the check list and the selected pair. Creation comes first and returns the event receivers
 * separately; they are then moved into the two event routines, while the senders stay in the
 * record. From then on, changes travel as channel items: a selection signals the pair-change
 * routine, and a check request wakes the check loop.
 */
#include "agent/agent_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/agent_internal.hpp"
#include "agent/event_routines.hpp"
#include "diagnostics.hpp"

namespace zb::ice {

namespace {

std::uint64_t draw_tie_breaker(RandomSource& random) {
  std::array<std::uint8_t, 8> bytes{};
  random.fill(bytes);
  std::uint64_t value = 0;
  // The first byte drawn ends up in the top eight bits: after 0x12 and 0x34 the value is 0x1234,
  // and six more shifts move those two to the top.
  for (const std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

}  // namespace

std::string_view connection_state_text(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::Unspecified:
      // Leaves the switch and shares the final return with values outside the enumeration.
      break;
    case IceConnectionState::New:
      return "New";
    case IceConnectionState::Checking:
      return "Checking";
    case IceConnectionState::Connected:
      return "Connected";
    case IceConnectionState::Completed:
      return "Completed";
    case IceConnectionState::Failed:
      return "Failed";
    case IceConnectionState::Disconnected:
      return "Disconnected";
    case IceConnectionState::Closed:
      return "Closed";
  }
  return "Unspecified";
}

// The context's random source and clock are both dereferenced here, so neither may be null. The
// tie-breaker is const and stays the same for the agent's whole life, even when the role changes.
IceAgentState::IceAgentState(const IceAgentConfig& config, CandidateContext agent_context,
                             ChannelSender<bool> check_request)
    : context(agent_context),
      is_controlling(config.is_controlling),
      lite(config.lite),
      tie_breaker(draw_tie_breaker(*agent_context.random)),
      start_time(agent_context.clock->now()),
      check_request_sender(std::move(check_request)) {}

NewAgentState new_agent_state(const IceAgentConfig& config, CandidateContext context) {
  Channel<IceConnectionState> state_channel(1);
  Channel<CandidateItem> candidate_channel(1);
  Channel<Signal> pair_change_channel(1);
  Channel<Signal> connected_channel(1);
  Channel<Signal> done_channel(1);
  Channel<bool> check_request_channel(1);

  // The check-request sender goes through the constructor because its member is a plain sender,
  // not an optional slot that can be filled later.
  auto state =
      std::make_unique<IceAgentState>(config, context, std::move(check_request_channel.sender));
  // These slots are filled without taking their locks, which is sound only because no other task
  // can reach the record yet.
  state->state_sender.value.emplace(std::move(state_channel.sender));
  state->candidate_sender->value.emplace(std::move(candidate_channel.sender));
  state->pair_change_sender.value.emplace(std::move(pair_change_channel.sender));
  state->connected_sender.value.emplace(std::move(connected_channel.sender));
  // This receiver stays in the record, next to its sender, for whoever waits for the first
  // selection.
  state->connected_receiver.value.emplace(std::move(connected_channel.receiver));
  state->done_sender.value.emplace(std::move(done_channel.sender));
  state->check_loop_receivers.value.emplace(CheckLoopReceivers{
      std::move(done_channel.receiver), std::move(check_request_channel.receiver)});
  // A filled slot means that the checks have not started; candidates added until then subscribe to
  // it.
  state->started_signal.value.emplace();
  return {std::move(state),
          {std::move(state_channel.receiver), std::move(candidate_channel.receiver),
           std::move(pair_change_channel.receiver)}};
}

void start_event_routines(const std::shared_ptr<IceAgentState>& state, EventReceivers receivers,
                          const boost::asio::any_io_executor& executor) {
  // Pair changes have a routine of their own, so a slow state or candidate handler does not hold
  // them up. Each receiver is moved, so this can be done only once per agent.
  boost::asio::co_spawn(executor, selected_pair_routine(state, std::move(receivers.pair_change)),
                        boost::asio::detached);
  boost::asio::co_spawn(executor,
                        state_and_candidate_routine(state, std::move(receivers.state),
                                                    std::move(receivers.candidate)),
                        boost::asio::detached);
}

std::string_view role_name(const IceAgentState& state) {
  return state.is_controlling.load() ? "controlling" : "controlled";
}

boost::asio::awaitable<void> add_pair(IceAgentState& state, std::shared_ptr<Candidate> local,
                                      std::shared_ptr<Candidate> remote) {
  // The pair records the role as it is now. It is built before the lock is taken, which then
  // covers only the append.
  auto pair = std::make_shared<CandidatePair>(std::move(local), std::move(remote),
                                              state.is_controlling.load());
  auto& checklist = state.agent_conn->checklist;
  const auto guard = co_await checklist.lock.acquire();
  checklist.value.push_back(std::move(pair));
}

boost::asio::awaitable<std::shared_ptr<CandidatePair>> find_pair(IceAgentState& state,
                                                                 const Candidate& local,
                                                                 const Candidate& remote) {
  auto& checklist = state.agent_conn->checklist;
  const auto guard = co_await checklist.lock.acquire();
  for (const auto& pair : checklist.value) {
    // Both sides are compared with equals(), so the caller's candidates need not be the very
    // objects stored in the pair.
    if (pair->local->equals(local) && pair->remote->equals(remote)) co_return pair;
  }
  co_return nullptr;
}

boost::asio::awaitable<void> set_selected_pair(IceAgentState& state,
                                               std::shared_ptr<CandidatePair> pair) {
  log(LogLevel::Trace, "[{}]: Set selected candidate pair: {}", role_name(state),
      optional_pair_text(pair));
  // Clearing touches neither the connection state nor the channels, so no pair-change event is
  // sent for it.
  if (!pair) {
    state.agent_conn->selected_pair.store(nullptr);
    co_return;
  }
  // Set before the pair is published, so a task that loads the selected pair finds it already
  // nominated.
  pair->nominated.store(true);
  state.agent_conn->selected_pair.store(pair);
  // Awaited after the selection is stored and before the signal is sent, so whoever handles the
  // pair change finds the pair in place.
  co_await update_connection_state(state, IceConnectionState::Connected);
  {
    // The scope frees this lock before the connected sender's lock is taken, keeping to one lock
    // at a time.
    const auto guard = co_await state.pair_change_sender.lock.acquire();
    // A closed channel (the routine has ended) loses the signal.
    if (auto& sender = state.pair_change_sender.value) (void)co_await sender->send(Signal{});
  }
  // Dropping the sender closes the connected channel, which releases its waiter; later
  // selections find the slot empty.
  const auto guard = co_await state.connected_sender.lock.acquire();
  state.connected_sender.value.reset();
}

// Not a coroutine, so it never suspends its caller. Three calls before the loop takes the first
// request lead to one pass.
void request_check(IceAgentState& state) {
  bool request = true;
  // A full channel already holds a request; a closed one has no loop to run it.
  (void)state.check_request_sender.try_send(std::move(request));
}

}  // namespace zb::ice
