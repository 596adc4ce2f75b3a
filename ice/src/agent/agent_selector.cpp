/*
 * Routes the selector's operations to the controlling or controlled side and supplies the steps
 * both sides share. The role is loaded afresh at each dispatch, so a role change applies from the
 * next call. An outgoing check is built from the credentials, signed and sent; its response
 * returns through the dispatch and is matched to the pending request by transaction ID and source
 * address. The two pair lookups differ only in the states they admit.
 */
#include "agent/agent_selector.hpp"

#include "agent/agent_checks.hpp"
#include "diagnostics.hpp"
#include "stun/stun_attributes.hpp"
#include "stun/stun_integrity.hpp"

namespace zb::ice {

boost::asio::awaitable<void> start_selector(IceAgentState& state) {
  // The role is read once per call: a switch while the chosen side is suspended does not move that
  // call to the other side.
  if (state.is_controlling.load()) {
    co_await start_controlling(state);
  } else {
    co_await start_controlled(state);
  }
}

boost::asio::awaitable<void> contact_candidates(IceAgentState& state) {
  if (state.is_controlling.load()) {
    co_await contact_candidates_controlling(state);
  } else {
    co_await contact_candidates_controlled(state);
  }
}

boost::asio::awaitable<void> ping_candidate(IceAgentState& state,
                                            const std::shared_ptr<Candidate>& local,
                                            const std::shared_ptr<Candidate>& remote) {
  if (state.is_controlling.load()) {
    co_await ping_candidate_controlling(state, local, remote);
  } else {
    co_await ping_candidate_controlled(state, local, remote);
  }
}

boost::asio::awaitable<void> handle_binding_request(IceAgentState& state,
                                                    const stun::Message& message,
                                                    const std::shared_ptr<Candidate>& local,
                                                    const std::shared_ptr<Candidate>& remote) {
  if (state.is_controlling.load()) {
    co_await handle_binding_request_controlling(state, message, local, remote);
  } else {
    co_await handle_binding_request_controlled(state, message, local, remote);
  }
}

boost::asio::awaitable<void> handle_success_response(IceAgentState& state,
                                                     const stun::Message& message,
                                                     const std::shared_ptr<Candidate>& local,
                                                     const std::shared_ptr<Candidate>& remote,
                                                     const SocketAddr& source) {
  // The source address goes along here, unlike for requests, because accept_success_response
  // compares it with the address the request was sent to.
  if (state.is_controlling.load()) {
    co_await handle_success_response_controlling(state, message, local, remote, source);
  } else {
    co_await handle_success_response_controlled(state, message, local, remote, source);
  }
}

boost::asio::awaitable<Result<stun::Message>> build_check(IceAgentState& state,
                                                          const Candidate& local, bool controlling,
                                                          bool nominate) {
  // Held until the request is finished, so its username and its integrity key come from the same
  // set of credentials.
  const auto guard = co_await state.ufrag_pwd.lock.acquire();
  const UfragPwd& credentials = state.ufrag_pwd.value;
  stun::Message request{stun::kBindingRequest, stun::new_transaction_id(*state.context.random), {}};
  // The peer's fragment comes first: remote "abcd" and local "wxyz" give "abcd:wxyz".
  stun::add_text(request, stun::kAttrUsername,
                 credentials.remote_ufrag + ":" + credentials.local_ufrag);
  // The attribute has no value; its presence alone nominates the pair.
  if (nominate) request.add(stun::kAttrUseCandidate, {});
  // The role comes from the parameter and not from the state, so the request keeps the role its
  // caller acted in even if the agent's role changes meanwhile.
  stun::add_u64(request, controlling ? stun::kAttrIceControlling : stun::kAttrIceControlled,
                state.tie_breaker);
  stun::add_u32(request, stun::kAttrPriority, local.priority());
  // The integrity code covers only what precedes it, so every attribute it must protect has to be
  // added above. A new attribute placed after this step would go out unprotected.
  if (auto signed_up =
          stun::add_message_integrity(request, stun::short_term_key(credentials.remote_pwd));
      !signed_up) {
    co_return std::unexpected(signed_up.error());
  }
  // The fingerprint is a checksum over the message including the integrity attribute, so it must
  // be the last one added.
  stun::add_fingerprint(request);
  co_return request;
}

boost::asio::awaitable<void> send_plain_check(IceAgentState& state,
                                              const std::shared_ptr<Candidate>& local,
                                              const std::shared_ptr<Candidate>& remote,
                                              bool controlling) {
  // The false makes this a check without nomination. If building fails, the error is logged and
  // nothing is sent.
  const auto request = co_await build_check(state, *local, controlling, false);
  if (!request) {
    log(LogLevel::Error, "{}", request.error().to_string());
    co_return;
  }
  co_await send_binding_request(state, *request, local, remote);
}

boost::asio::awaitable<std::optional<PendingBindingRequest>> accept_success_response(
    IceAgentState& state, const stun::Message& message, const std::shared_ptr<Candidate>& local,
    const std::shared_ptr<Candidate>& remote, const SocketAddr& source) {
  // Taking removes the record, so a repeated response with the same transaction ID finds nothing
  // and is discarded just below.
  auto pending = co_await take_pending_binding_request(state, message.transaction_id);
  if (!pending) {
    log(LogLevel::Warn, "discard message from ({}), unknown TransactionID 0x{}", *remote,
        stun::transaction_id_debug(message.transaction_id));
    co_return std::nullopt;
  }
  // A matching transaction ID is not enough: the response must also come from where the request
  // went. One from another port of the same host is dropped.
  if (pending->destination != source) {
    log(LogLevel::Debug,
        "discard message: transaction source and destination does not match expected({}), "
        "actual({})",
        format_socket_addr(pending->destination), *remote);
    co_return std::nullopt;
  }
  log(LogLevel::Trace, "inbound STUN (SuccessResponse) from {} to {}", *remote, *local);
  // The record goes back to the role's handler, which can read is_use_candidate to tell the answer
  // to a nomination from the answer to a plain check, and the timestamp to measure the round trip.
  co_return pending;
}

boost::asio::awaitable<std::shared_ptr<CandidatePair>> get_best_valid_candidate_pair(
    IceAgentState& state) {
  // The filter admits pairs by state alone; ranking the admitted ones is left to best_pair.
  co_return co_await state.agent_conn->best_pair([](CandidatePairState pair_state) {
    return pair_state == CandidatePairState::Succeeded;
  });
}

boost::asio::awaitable<std::shared_ptr<CandidatePair>> get_best_available_candidate_pair(
    IceAgentState& state) {
  // Pairs that have not succeeded yet also pass, so this can give a pair while
  // get_best_valid_candidate_pair still gives null.
  co_return co_await state.agent_conn->best_pair([](CandidatePairState pair_state) {
    return pair_state != CandidatePairState::Failed;
  });
}

}  // namespace zb::ice
