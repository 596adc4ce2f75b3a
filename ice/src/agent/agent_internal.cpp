/*
 * Starts the connectivity checks and drives them until the agent closes. The start stores the
 * peer's credentials and the role, moves the agent to Checking and launches one loop; the loop
 * alternates between waiting and running a pass, and a pass either declares the agent failed or
 * contacts the candidates. State changes made here go through one function, which stores,
 * announces and, on failure, closes the candidates. The loop carries its progress from pass to
 * pass, while the connection state itself is shared and may change during any wait.
 */
#include "agent/agent_internal.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <utility>

#include "agent/agent_selector.hpp"
#include "diagnostics.hpp"
#include "zb/base/async/race.hpp"

namespace zb::ice {

namespace {

// A peer's candidate is never started, so its close always reports it closed already: only a
// local candidate's failed close is worth a warning.
boost::asio::awaitable<void> close_and_forget(const IceAgentState& state,
                                              AsyncLocked<CandidateMap>& candidates,
                                              bool warn) {
  // Every close below can suspend in the middle of the iteration. The lock has to stay held until
  // the map is cleared, or another task could change the lists while they are being walked.
  const auto guard = co_await candidates.lock.acquire();
  for (const auto& [network_type, list] : candidates.value) {
    for (const auto& candidate : list) {
      if (auto closed = co_await candidate->close(); !closed && warn) {
        log(LogLevel::Warn, "[{}]: Failed to close candidate {}: {}", role_name(state), *candidate,
            closed.error().message());
      }
    }
  }
  candidates.value.clear();
}

// The ceiling of the wait: even with every timing at zero the loop still wakes after 200 ms.
constexpr Duration kLongestCheckPeriod = std::chrono::milliseconds(200);

}  // namespace

boost::asio::awaitable<void> update_connection_state(IceAgentState& state,
                                                     IceConnectionState new_state) {
  if (state.connection_state.load() == new_state) co_return;
  log(LogLevel::Info, "[{}]: Setting new connection state: {}", role_name(state), new_state);
  // Stored before the send, which may wait for room, so other tasks see the new state even while
  // its announcement is still queued.
  state.connection_state.store(new_state);
  {
    // The inner block releases the sender's lock before the candidates are closed, so a slow close
    // does not hold up other announcements.
    const auto guard = co_await state.state_sender.lock.acquire();
    // A closed channel (the routine has ended) loses the state.
    if (auto& sender = state.state_sender.value) (void)co_await sender->send(new_state);
  }
  // Only after the verdict is out: a relay candidate's close may wait for its TURN server.
  if (new_state == IceConnectionState::Failed) co_await close_all_candidates(state);
}

boost::asio::awaitable<void> close_all_candidates(IceAgentState& state) {
  co_await close_and_forget(state, state.local_candidates, true);
  co_await close_and_forget(state, state.remote_candidates, false);
}

boost::asio::awaitable<void> close_mdns_conn(const std::shared_ptr<MdnsConn>& conn) {
  if (!conn) co_return;
  if (auto closed = co_await conn->close(); !closed) {
    log(LogLevel::Warn, "failed to close mDNS Conn: {}", closed.error().to_string());
  }
}

boost::asio::awaitable<IceResult<void>> start_connectivity_checks(
    const std::shared_ptr<IceAgentState>& state, bool is_controlling, std::string remote_ufrag,
    std::string remote_pwd) {
  {
    const auto guard = co_await state->started_signal.lock.acquire();
    // The signal's presence is what marks an agent as not yet started. It is dropped further down,
    // after which another call ends here.
    if (!state->started_signal.value) co_return std::unexpected(IceErrorCode::ErrMultipleStart);
  }
  log(LogLevel::Debug, "Started agent: isControlling? {}, remoteUfrag: {}", is_controlling,
      remote_ufrag);
  if (remote_ufrag.empty()) co_return std::unexpected(IceErrorCode::ErrRemoteUfragEmpty);
  if (remote_pwd.empty()) co_return std::unexpected(IceErrorCode::ErrRemotePwdEmpty);
  {
    // The credentials, role and selector are set before the started signal is dropped, because
    // receive tasks held back until the start check messages against them.
    const auto guard = co_await state->ufrag_pwd.lock.acquire();
    state->ufrag_pwd.value.remote_ufrag = std::move(remote_ufrag);
    state->ufrag_pwd.value.remote_pwd = std::move(remote_pwd);
  }
  state->is_controlling.store(is_controlling);
  co_await start_selector(*state);
  {
    const auto guard = co_await state->started_signal.lock.acquire();
    state->started_signal.value.reset();
  }
  co_await update_connection_state(*state, IceConnectionState::Checking);
  request_check(*state);

  const std::int64_t checking_since = state->context.clock->now();
  std::optional<CheckLoopReceivers> receivers;
  {
    const auto guard = co_await state->check_loop_receivers.lock.acquire();
    if (auto& slot = state->check_loop_receivers.value) {
      receivers.emplace(std::move(*slot));
      // Moving the receivers out leaves the optional engaged, so it must be emptied explicitly;
      // otherwise a later look would find a moved-from pair and take it for a usable one.
      slot.reset();
    }
  }
  if (receivers) {
    // The detached loop owns a copy of the state pointer and so keeps the state alive until it
    // ends.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          run_check_loop(state, std::move(*receivers), checking_since),
                          boost::asio::detached);
  }
  co_return IceResult<void>{};
}

Duration check_loop_period(const AgentTimings& timings, IceConnectionState last_state) {
  Duration period = kLongestCheckPeriod;
  // Zero means "not set" and is skipped. While Checking, a 50 ms check interval with timeouts of 5
  // s and 25 s gives 50 ms; while Connected, a 2 s keepalive interval with the same timeouts
  // leaves 200 ms.
  const auto lower_to = [&period](Duration candidate) {
    if (candidate > Duration::zero() && candidate < period) period = candidate;
  };
  switch (last_state) {
    case IceConnectionState::New:
    case IceConnectionState::Checking:
      lower_to(timings.check_interval);
      break;
    case IceConnectionState::Connected:
    case IceConnectionState::Disconnected:
      lower_to(timings.keepalive_interval);
      break;
    default:
      break;
  }
  lower_to(timings.disconnected_timeout);
  lower_to(timings.failed_timeout);
  return period;
}

boost::asio::awaitable<void> run_check_loop(std::shared_ptr<IceAgentState> state,
                                            CheckLoopReceivers receivers,
                                            std::int64_t checking_since) {
  using namespace zb::race_operators;
  // A copy taken once for the waits; a pass reads its timeouts from the state itself.
  const AgentTimings timings = state->timings;
  CheckLoopProgress progress{.checking_since = checking_since};
  for (;;) {
    // Worked out anew each round, because the last pass may have moved the agent to a state with
    // another interval.
    const Duration period = check_loop_period(timings, progress.last_state);
    auto event = co_await (state->context.clock->sleep_for(period) ||
                           receivers.check_request.receive() || receivers.done.receive());
    // The done channel yields only once the agent has closed it.
    if (event.index() == 2) co_return;
    co_await run_check_pass(*state, progress);
  }
}

boost::asio::awaitable<void> run_check_pass(IceAgentState& state, CheckLoopProgress& progress) {
  const IceConnectionState current = state.connection_state.load();
  if (current == IceConnectionState::Failed) {
    progress.last_state = current;
    co_return;
  }
  if (current == IceConnectionState::Checking) {
    const std::int64_t now = state.context.clock->now();
    // Entering Checking from any other state restarts the count, so an earlier spell does not
    // shorten this one. The loop's first pass counts as an entry too, as its last state is
    // Unspecified.
    if (progress.last_state != IceConnectionState::Checking) progress.checking_since = now;
    // Clamped so that a start reading later than the current one counts as no time at all.
    const Duration elapsed{std::max<std::int64_t>(0, now - progress.checking_since)};
    const Duration failed_timeout = state.timings.failed_timeout;
    // With timeouts of 5 s and 25 s the agent fails once more than 30 s have passed; at exactly 30
    // s it still contacts its candidates.
    if (failed_timeout > Duration::zero() &&
        elapsed > state.timings.disconnected_timeout + failed_timeout) {
      co_await update_connection_state(state, IceConnectionState::Failed);
      progress.last_state = state.connection_state.load();
      co_return;
    }
  }
  co_await contact_candidates(state);
  // Read again and not taken from the value above, since the step suspends and the state may have
  // changed meanwhile; the next wait depends on it.
  progress.last_state = state.connection_state.load();
}

}  // namespace zb::ice
