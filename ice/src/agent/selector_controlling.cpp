// The controlling side of the selector: regular nomination.

#include <optional>

#include "agent/agent_checks.hpp"
#include "agent/agent_selector.hpp"
#include "diagnostics.hpp"

namespace zb::ice {

namespace {

// Compares the candidates by value, so two separate pair objects with equal ends count as the
// same. Both ends must be non-null.
bool same_pair(const CandidatePair& a, const CandidatePair& b) {
  return a.local->equals(*b.local) && a.remote->equals(*b.remote);
}

// The lock is released on return, so the answer is a snapshot that another task may already have
// changed.
boost::asio::awaitable<bool> nominated_pair_empty(IceAgentState& state) {
  const auto guard = co_await state.nominated_pair.lock.acquire();
  co_return state.nominated_pair.value == nullptr;
}

}  // namespace

// Forgets any earlier nomination and restarts the clock from which is_nominatable measures its
// waits.
boost::asio::awaitable<void> start_controlling(IceAgentState& state) {
  {
    const auto guard = co_await state.nominated_pair.lock.acquire();
    state.nominated_pair.value.reset();
  }
  // An ordinary mutex, taken after the asynchronous guard has gone and held with no co_await in
  // between, so it is never held across a suspension.
  const std::lock_guard lock(state.start_time_mutex);
  state.start_time = state.context.clock->now();
}

// Each call takes one path: look after the selected pair, repeat a pending nomination, nominate
// the best valid pair, or ping everything. A nominated pair is therefore sent again on later calls
// until some pair is selected.
boost::asio::awaitable<void> contact_candidates_controlling(IceAgentState& state) {
  if (state.lite.load()) log(LogLevel::Trace, "now falling back to full agent");
  const bool nominating = !co_await nominated_pair_empty(state);

  if (state.agent_conn->selected_pair.load()) {
    if (co_await validate_selected_pair(state)) {
      log(LogLevel::Trace, "[{}]: checking keepalive", role_name(state));
      co_await check_keepalive(state);
    }
    co_return;
  }
  if (nominating) {
    co_await nominate_pair(state);
    co_return;
  }
  const auto best = co_await get_best_valid_candidate_pair(state);
  // Both ends must have waited long enough, so the longer of the two waits decides: with 0 for a
  // host end and 2000 for a relay end, the pair is held back until more than 2000 has passed.
  if (best && is_nominatable(state, *best->local) && is_nominatable(state, *best->remote)) {
    if (const auto pair = co_await get_best_valid_candidate_pair(state)) {
      log(LogLevel::Trace, "Nominatable pair found, nominating ({}, {})", *pair->local,
          *pair->remote);
      pair->nominated.store(true);
      // This guard ends with the block, since nominate_pair acquires the same lock.
      const auto guard = co_await state.nominated_pair.lock.acquire();
      state.nominated_pair.value = pair;
    }
    co_await nominate_pair(state);
    co_return;
  }
  co_await ping_all_candidates(state);
}

// Tells whether the agent has been running longer than the minimum wait for this candidate's kind,
// which gives better kinds time to succeed first.
bool is_nominatable(const IceAgentState& state, const Candidate& candidate) {
  std::int64_t start = 0;
  {
    // Only the copy is made under the mutex; the clock is read after it is released.
    const std::lock_guard lock(state.start_time_mutex);
    start = state.start_time;
  }
  const AgentTimings& timings = state.timings;
  Duration wait{0};
  switch (candidate.candidate_type()) {
    case CandidateType::Host:
      wait = timings.host_acceptance_min_wait;
      break;
    case CandidateType::ServerReflexive:
      wait = timings.srflx_acceptance_min_wait;
      break;
    case CandidateType::PeerReflexive:
      wait = timings.prflx_acceptance_min_wait;
      break;
    case CandidateType::Relay:
      wait = timings.relay_acceptance_min_wait;
      break;
    case CandidateType::Unspecified:
      log(LogLevel::Error, "is_nominatable invalid candidate type {}",
          candidate_type_text(candidate.candidate_type()));
      return false;
  }
  const std::int64_t now = state.context.clock->now();
  // A clock that reads earlier than the start counts as no time passed. The comparison is strict:
  // with a wait of 0 and now equal to start, 0 > 0 is false and the candidate is not nominatable
  // yet.
  const Duration elapsed(now > start ? now - start : 0);
  return elapsed > wait;
}

// Sends the nominating check for the stored pair and does nothing when there is none. The request
// and both candidates are taken out under the lock, so that the send can happen without it.
boost::asio::awaitable<void> nominate_pair(IceAgentState& state) {
  std::shared_ptr<Candidate> local;
  std::shared_ptr<Candidate> remote;
  std::optional<stun::Message> request;
  {
    // The one nesting of the agent's locks: nominated_pair, then ufrag_pwd inside build_check.
    const auto guard = co_await state.nominated_pair.lock.acquire();
    const auto& pair = state.nominated_pair.value;
    if (!pair) co_return;
    auto built = co_await build_check(state, *pair->local, true, true);
    // The pair stays nominated after a failed build, so the next contact_candidates_controlling
    // tries again.
    if (!built) {
      log(LogLevel::Error, "{}", built.error().to_string());
      co_return;
    }
    log(LogLevel::Trace, "ping STUN (nominate candidate pair from {} to {}", *pair->local,
        *pair->remote);
    request = std::move(*built);
    local = pair->local;
    remote = pair->remote;
  }
  // The local shares keep both candidates alive even if start_controlling clears the nomination
  // during the send.
  co_await send_binding_request(state, *request, local, remote);
}

boost::asio::awaitable<void> ping_candidate_controlling(IceAgentState& state,
                                                        const std::shared_ptr<Candidate>& local,
                                                        const std::shared_ptr<Candidate>& remote) {
  // The controlled selector passes false for this last argument.
  co_await send_plain_check(state, local, remote, true);
}

boost::asio::awaitable<void> handle_binding_request_controlling(
    IceAgentState& state, const stun::Message& message, const std::shared_ptr<Candidate>& local,
    const std::shared_ptr<Candidate>& remote) {
  // The answer goes out before the pair is looked up, so a request on an unknown pair is answered
  // too.
  co_await send_binding_success(state, message, local, remote);
  log(LogLevel::Trace, "controllingSelector: sendBindingSuccess");

  const auto pair = co_await find_pair(state, *local, *remote);
  if (!pair) {
    log(LogLevel::Trace, "controllingSelector: addPair");
    // A pair added just now is not considered for nomination in this call.
    co_await add_pair(state, local, remote);
    co_return;
  }
  const bool none_nominated = co_await nominated_pair_empty(state);
  const CandidatePairState pair_state = pair->state.load();
  log(LogLevel::Trace, "controllingSelector: after findPair {}, p.state: {}, {}", *pair,
      static_cast<unsigned>(pair_state), none_nominated);
  // Nomination goes on only for a pair whose own check has succeeded, and only while no pair is
  // nominated or selected.
  if (pair_state != CandidatePairState::Succeeded || !none_nominated ||
      state.agent_conn->selected_pair.load()) {
    co_return;
  }
  const auto best = co_await get_best_available_candidate_pair(state);
  if (!best) {
    log(LogLevel::Trace, "No best pair available");
    co_return;
  }
  log(LogLevel::Trace, "controllingSelector: getBestAvailableCandidatePair {}", *best);
  // Only the pair this request came in on can be nominated here; when another one is best, nothing
  // happens.
  if (same_pair(*best, *pair) && is_nominatable(state, *pair->local) &&
      is_nominatable(state, *pair->remote)) {
    log(LogLevel::Trace,
        "The candidate ({}, {}) is the best candidate available, marking it as nominated",
        *pair->local, *pair->remote);
    {
      // The inner block frees the lock before nominate_pair takes it again.
      const auto guard = co_await state.nominated_pair.lock.acquire();
      state.nominated_pair.value = pair;
    }
    co_await nominate_pair(state);
  }
}

boost::asio::awaitable<void> handle_success_response_controlling(
    IceAgentState& state, const stun::Message& message, const std::shared_ptr<Candidate>& local,
    const std::shared_ptr<Candidate>& remote, const SocketAddr& source) {
  // Yields the request that this response answers, or nothing when the response is not accepted.
  const auto pending = co_await accept_success_response(state, message, local, remote, source);
  if (!pending) co_return;
  const bool none_selected = state.agent_conn->selected_pair.load() == nullptr;
  const auto pair = co_await find_pair(state, *local, *remote);
  if (!pair) {
    log(LogLevel::Error, "Success response from invalid candidate pair");
    co_return;
  }
  // Stored for any accepted response, nominating or not; handle_binding_request_controlling relies
  // on it to tell which pairs may be nominated.
  pair->state.store(CandidatePairState::Succeeded);
  log(LogLevel::Trace, "Found valid candidate pair: {}, p.state: {}, isUseCandidate: {}, {}", *pair,
      static_cast<unsigned>(pair->state.load()), pending->is_use_candidate, none_selected);
  // The pair is selected only if its request carried the nomination and nothing was selected when
  // the response was accepted.
  if (pending->is_use_candidate && none_selected) co_await set_selected_pair(state, pair);
}

}  // namespace zb::ice
