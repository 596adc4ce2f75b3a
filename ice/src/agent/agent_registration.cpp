/*
 * Registers candidates of either side and turns them into pairs for the check loop. A local
 * candidate passes the closed check, gets its receive task, is filed, paired with the known
 * remotes and announced last; a remote one is filed and paired with the known locals. Both paths
 * file first and copy the opposite list afterwards, so when a local and a remote arrive together
 * at least one of them sees the other. The map locks are taken one after the other, never nested.
 */
#include "agent/agent_registration.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "agent/agent_inbound.hpp"
#include "diagnostics.hpp"

namespace zb::ice {

namespace {

// Files `candidate` in its network type's list unless an equal one is there; true when filed.
bool file_unless_known(CandidateMap& map, const std::shared_ptr<Candidate>& candidate) {
  // Indexing creates an empty list for a network type met for the first time. The caller must hold
  // the map's lock.
  auto& list = map[candidate->network_type()];
  for (const auto& known : list) {
    // Sameness is decided by equals(), not by pointer, so a second object describing a known
    // candidate is turned away and the first stays.
    if (known->equals(*candidate)) return false;
  }
  list.push_back(candidate);
  return true;
}

// Hands back a copy so that callers can await add_pair for each entry without holding the map's
// lock. The shared pointers in the copy keep the candidates alive even if the map drops them
// meanwhile.
boost::asio::awaitable<std::vector<std::shared_ptr<Candidate>>> copy_list(
    AsyncLocked<CandidateMap>& candidates, NetworkType network_type) {
  const auto guard = co_await candidates.lock.acquire();
  // A lookup with find leaves the map unchanged when the type has no list.
  const auto found = candidates.value.find(network_type);
  if (found == candidates.value.end()) co_return std::vector<std::shared_ptr<Candidate>>{};
  co_return found->second;
}

// Closes a candidate the closed agent will not take; a failure is only logged.
boost::asio::awaitable<void> close_refused(const IceAgentState& state,
                                           const std::shared_ptr<Candidate>& candidate) {
  if (auto closed = co_await candidate->close(); !closed) {
    log(LogLevel::Warn, "[{}]: Failed to close candidate {}: {}", role_name(state), *candidate,
        closed.error().message());
  }
}

// Duplicate and AgentClosed are kept apart because add_local_candidate reports the first as
// success and the second as ErrClosed.
enum class Filing { Filed, Duplicate, AgentClosed };

// Files `candidate` unless the agent's close has begun or it is a duplicate; either of those
// is closed while `local_candidates` is held. The close closes every filed candidate after it
// has set `closed`, so a candidate filed here is always closed by someone.
boost::asio::awaitable<Filing> file_local(IceAgentState& state,
                                          const std::shared_ptr<Candidate>& candidate) {
  const auto guard = co_await state.local_candidates.lock.acquire();
  if (state.closed.load()) {
    co_await close_refused(state, candidate);
    co_return Filing::AgentClosed;
  }
  if (file_unless_known(state.local_candidates.value, candidate)) co_return Filing::Filed;
  if (auto closed = co_await candidate->close(); !closed) {
    log(LogLevel::Warn, "[{}]: Failed to close duplicate candidate: {}", role_name(state),
        closed.error().message());
  }
  co_return Filing::Duplicate;
}

}  // namespace

boost::asio::awaitable<IceResult<void>> add_local_candidate(
    const std::shared_ptr<IceAgentState>& state, std::shared_ptr<Candidate> candidate) {
  bool closed = false;
  {
    // An empty done sender marks a closed agent. The inner scope releases this lock before the
    // candidate's close is awaited.
    const auto guard = co_await state->done_sender.lock.acquire();
    closed = !state->done_sender.value;
  }
  if (closed) {
    co_await close_refused(*state, candidate);
    co_return std::unexpected(IceError(IceErrorCode::ErrClosed));
  }
  // Stays empty when the signal slot is empty, and the receive task then has no start to wait for.
  std::optional<CloseSubscriber> started;
  {
    const auto guard = co_await state->started_signal.lock.acquire();
    if (const auto& signal = state->started_signal.value) started = signal->subscribe();
  }
  // Runs before filing, so the candidate's close signal is armed by the time the agent's close can
  // find it in the map.
  co_await start_candidate(state, candidate, std::move(started));
  switch (co_await file_local(*state, candidate)) {
    case Filing::Filed:
      break;
    case Filing::Duplicate:
      co_return IceResult<void>{};
    case Filing::AgentClosed:
      co_return std::unexpected(IceError(IceErrorCode::ErrClosed));
  }

  // With three remotes of this network type, three pairs are appended and a single check pass is
  // requested.
  const auto remotes = co_await copy_list(state->remote_candidates, candidate->network_type());
  for (const auto& remote : remotes) co_await add_pair(*state, candidate, remote);
  request_check(*state);

  // The announcement comes after pairing, so its pairs are already in the check list. The lock is
  // held across the send, which may have to wait because the channel has room for one item.
  const auto guard = co_await state->candidate_sender->lock.acquire();
  // A closed channel (the routine has ended) loses the announcement.
  if (auto& sender = state->candidate_sender->value) (void)co_await sender->send(candidate);
  co_return IceResult<void>{};
}

boost::asio::awaitable<void> start_candidate(const std::shared_ptr<IceAgentState>& state,
                                             const std::shared_ptr<Candidate>& candidate,
                                             std::optional<CloseSubscriber> started) {
  CloseBroadcast close;
  {
    const auto slot = candidate->close_signal();
    const auto guard = co_await slot->lock.acquire();
    // The candidate keeps the sender and the receive task gets the matching subscriber. Replacing
    // an earlier sender destroys it, which is what ends the earlier task.
    slot->sender.emplace(std::move(close.sender));
  }
  const auto& conn = candidate->conn();
  if (!conn) {
    log(LogLevel::Error, "[{}]: Can't start due to conn is_none", role_name(*state));
    co_return;
  }
  // The task runs on the caller's executor and is not awaited, so the close signal is the means of
  // ending it.
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        receive_loop(state, candidate, std::move(close.subscriber),
                                     std::move(started), conn, candidate->socket_address()),
                        boost::asio::detached);
}

boost::asio::awaitable<void> register_remote_candidate(IceAgentState& state,
                                                       std::shared_ptr<Candidate> candidate) {
  {
    const auto guard = co_await state.remote_candidates.lock.acquire();
    // Once the close has begun, a candidate filed now would never be forgotten.
    if (state.closed.load()) co_return;
    if (!file_unless_known(state.remote_candidates.value, candidate)) co_return;
  }
  // The remote map's lock was released with the scope above, so the two map locks are not held
  // together.
  const auto locals = co_await copy_list(state.local_candidates, candidate->network_type());
  for (const auto& local : locals) co_await add_pair(state, local, candidate);
  request_check(state);
}

boost::asio::awaitable<std::shared_ptr<Candidate>> find_remote_candidate(
    IceAgentState& state, NetworkType network_type, const SocketAddr& address) {
  // Formatted once, before the lock is taken. The comparison below is on text, so a candidate
  // whose address() is written any other way is not found.
  const std::string ip = address.ip.to_string();
  const auto guard = co_await state.remote_candidates.lock.acquire();
  const auto found = state.remote_candidates.value.find(network_type);
  if (found == state.remote_candidates.value.end()) co_return nullptr;
  for (const auto& candidate : found->second) {
    if (candidate->port() == address.port && candidate->address() == ip) co_return candidate;
  }
  co_return nullptr;
}

}  // namespace zb::ice
