#pragma once

// The selector: which pairs are checked, which is nominated and which is selected. The five
// dispatch operations read the role when they are called and go to the controlling side
// (regular nomination: check, wait until a valid pair is old enough, repeat its check with
// USE-CANDIDATE and select it when that succeeds) or to the controlled side (select the pair the
// peer nominates once the agent's own check on it has succeeded).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "agent/agent_state.hpp"
#include "stun/stun_message.hpp"
#include "util/ip_literal.hpp"

namespace zb::ice {

// Role dispatch.
boost::asio::awaitable<void> start_selector(IceAgentState& state);
boost::asio::awaitable<void> contact_candidates(IceAgentState& state);
boost::asio::awaitable<void> ping_candidate(IceAgentState& state,
                                            const std::shared_ptr<Candidate>& local,
                                            const std::shared_ptr<Candidate>& remote);
boost::asio::awaitable<void> handle_binding_request(IceAgentState& state,
                                                    const stun::Message& message,
                                                    const std::shared_ptr<Candidate>& local,
                                                    const std::shared_ptr<Candidate>& remote);
boost::asio::awaitable<void> handle_success_response(IceAgentState& state,
                                                     const stun::Message& message,
                                                     const std::shared_ptr<Candidate>& local,
                                                     const std::shared_ptr<Candidate>& remote,
                                                     const SocketAddr& source);

// A connectivity check from `local`: USERNAME "remote:local", USE-CANDIDATE when `nominate`,
// ICE-CONTROLLING or ICE-CONTROLLED (by `controlling`) with the tie-breaker, the local
// candidate's PRIORITY, MESSAGE-INTEGRITY keyed with the remote password, FINGERPRINT; built
// while `ufrag_pwd` is held, and with a fresh transaction ID.
boost::asio::awaitable<Result<stun::Message>> build_check(IceAgentState& state,
                                                          const Candidate& local, bool controlling,
                                                          bool nominate);

// What both sides share of a success response: the pending request it answers, taken out of
// the list, or none when the response is unknown, expired or from another address than the
// request's destination (each logged).
boost::asio::awaitable<std::optional<PendingBindingRequest>> accept_success_response(
    IceAgentState& state, const stun::Message& message, const std::shared_ptr<Candidate>& local,
    const std::shared_ptr<Candidate>& remote, const SocketAddr& source);

// What both sides share of a plain check: built under `ufrag_pwd` in the given role and sent.
boost::asio::awaitable<void> send_plain_check(IceAgentState& state,
                                              const std::shared_ptr<Candidate>& local,
                                              const std::shared_ptr<Candidate>& remote,
                                              bool controlling);

// Controlling side.
boost::asio::awaitable<void> start_controlling(IceAgentState& state);
boost::asio::awaitable<void> contact_candidates_controlling(IceAgentState& state);
// Whether the candidate's kind has waited its acceptance time since the selector started
// (strictly longer, in whole nanoseconds).
bool is_nominatable(const IceAgentState& state, const Candidate& candidate);
boost::asio::awaitable<void> nominate_pair(IceAgentState& state);
boost::asio::awaitable<void> ping_candidate_controlling(IceAgentState& state,
                                                        const std::shared_ptr<Candidate>& local,
                                                        const std::shared_ptr<Candidate>& remote);
boost::asio::awaitable<void> handle_binding_request_controlling(
    IceAgentState& state, const stun::Message& message, const std::shared_ptr<Candidate>& local,
    const std::shared_ptr<Candidate>& remote);
boost::asio::awaitable<void> handle_success_response_controlling(
    IceAgentState& state, const stun::Message& message, const std::shared_ptr<Candidate>& local,
    const std::shared_ptr<Candidate>& remote, const SocketAddr& source);

// The succeeded pair of highest priority, the earlier of equals; null when none.
boost::asio::awaitable<std::shared_ptr<CandidatePair>> get_best_valid_candidate_pair(
    IceAgentState& state);
// The same over every pair that has not failed.
boost::asio::awaitable<std::shared_ptr<CandidatePair>> get_best_available_candidate_pair(
    IceAgentState& state);

// Controlled side.
boost::asio::awaitable<void> start_controlled(IceAgentState& state);
boost::asio::awaitable<void> contact_candidates_controlled(IceAgentState& state);
boost::asio::awaitable<void> ping_candidate_controlled(IceAgentState& state,
                                                       const std::shared_ptr<Candidate>& local,
                                                       const std::shared_ptr<Candidate>& remote);
boost::asio::awaitable<void> handle_binding_request_controlled(
    IceAgentState& state, const stun::Message& message, const std::shared_ptr<Candidate>& local,
    const std::shared_ptr<Candidate>& remote);
boost::asio::awaitable<void> handle_success_response_controlled(
    IceAgentState& state, const stun::Message& message, const std::shared_ptr<Candidate>& local,
    const std::shared_ptr<Candidate>& remote, const SocketAddr& source);

}  // namespace zb::ice
