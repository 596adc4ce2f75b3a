/*
 * Takes the datagrams of one local candidate from its socket to the agent. The receive loop passes
 * each one to the packet handler, which separates STUN from application data; STUN goes on to the
 * message handler, which filters by type and role, checks credentials and calls the selector's
 * request or response handler. Credentials are read from the shared state under their lock, and
 * the role from an atomic. Datagrams of one loop are handled strictly in turn, since they share a
 * buffer.
 */
#include "agent/agent_inbound.hpp"

#include <algorithm>
#include <variant>
#include <vector>

#include "agent/agent_registration.hpp"
#include "agent/agent_selector.hpp"
#include "diagnostics.hpp"
#include "stun/stun_attributes.hpp"
#include "stun/stun_integrity.hpp"
#include "zb/base/async/select.hpp"

namespace zb::ice {

namespace {

// The acceptance check of the current role: a message that claims the agent's own role, or
// that nominates towards a controlling agent, is logged and dropped.
bool is_role_conflict(const IceAgentState& state, const stun::Message& message) {
  // The tests differ by role. A controlling agent refuses ICE-CONTROLLING and USE-CANDIDATE,
  // because nominating is its own task; a controlled agent refuses ICE-CONTROLLED and lets
  // USE-CANDIDATE through. A message with none of these attributes passes in either role.
  if (state.is_controlling.load()) {
    if (message.contains(stun::kAttrIceControlling)) {
      log(LogLevel::Debug, "[{}]: inbound isControlling && a.isControlling == true",
          role_name(state));
      return true;
    }
    if (message.contains(stun::kAttrUseCandidate)) {
      log(LogLevel::Debug, "[{}]: useCandidate && a.isControlling == true", role_name(state));
      return true;
    }
    return false;
  }
  if (message.contains(stun::kAttrIceControlled)) {
    log(LogLevel::Debug, "[{}]: inbound isControlled && a.isControlling == false",
        role_name(state));
    return true;
  }
  return false;
}

void log_discarded(const IceAgentState& state, const SocketAddr& source, const IceError& error) {
  log(LogLevel::Warn, "[{}]: discard message from ({}), {}", role_name(state),
      format_socket_addr(source), error.message());
}

// Both credential checks of a request, under `ufrag_pwd`.
boost::asio::awaitable<IceResult<void>> check_request_credentials(IceAgentState& state,
                                                                  const stun::Message& message) {
  // The guard lives to the end of the coroutine, so both fragments and the password come from the
  // same set of credentials even if another task is replacing them. Nothing suspends while it is
  // held.
  const auto guard = co_await state.ufrag_pwd.lock.acquire();
  const auto& credentials = state.ufrag_pwd.value;
  // The receiver's fragment comes first: with local fragment "abcd" and remote fragment "wxyz" a
  // request must carry "abcd:wxyz". A mismatch returns before any integrity code is computed.
  auto username =
      check_inbound_username(message, credentials.local_ufrag + ":" + credentials.remote_ufrag);
  if (!username) co_return username;
  // A request is keyed with the password of the side that receives it, hence the local one here
  // and the remote one for responses.
  co_return check_inbound_integrity(message, credentials.local_pwd);
}

boost::asio::awaitable<IceResult<void>> check_response_integrity(IceAgentState& state,
                                                                 const stun::Message& message) {
  // A success response is keyed with the same password as the request it answers, which was the
  // peer's. USERNAME is not looked at, as STUN responses do not carry it.
  const auto guard = co_await state.ufrag_pwd.lock.acquire();
  co_return check_inbound_integrity(message, state.ufrag_pwd.value.remote_pwd);
}

// The peer-reflexive candidate a valid request from an unknown source teaches, registered; null
// when it cannot be built. The network text is "udp4" for either family: the candidate takes
// the transport from it and the IP version from the address.
boost::asio::awaitable<std::shared_ptr<Candidate>> learn_peer_reflexive(IceAgentState& state,
                                                                        const Candidate& local,
                                                                        const SocketAddr& source) {
  PrflxCandidateParams params;
  params.base.network_text = "udp4";
  params.base.address = source.ip.to_string();
  params.base.port = source.port;
  // The request arrived on this local candidate's socket, so the new remote candidate belongs to
  // the same component.
  params.base.component = local.component();
  auto made = new_peer_reflexive_candidate(std::move(params), state.context);
  if (!made) {
    log(LogLevel::Error, "[{}]: Failed to create new remote prflx candidate ({})",
        role_name(state), made.error().message());
    co_return nullptr;
  }
  log(LogLevel::Debug, "[{}]: adding a new peer-reflexive candidate: {} ", role_name(state),
      format_socket_addr(source));
  // Registration gets a copy of the pointer and finishes before the return, so the request that
  // taught the candidate is handled with the candidate already registered.
  co_await register_remote_candidate(state, *made);
  co_return std::move(*made);
}

}  // namespace

// The shared pointers are taken by value so that the state, the candidate and the connection
// outlive whoever launched this task.
boost::asio::awaitable<void> receive_loop(std::shared_ptr<IceAgentState> state,
                                          std::shared_ptr<Candidate> local, CloseSubscriber close,
                                          std::optional<CloseSubscriber> started,
                                          std::shared_ptr<net::PacketConn> conn,
                                          SocketAddr local_address) {
  auto& random = *state->context.random;
  if (started) {
    // Nothing is read from the connection until the start. Index 1 is the close signal, which ends
    // the task even if the checks never begin.
    const auto first = co_await select(random, started->closed(), close.closed());
    if (first.index() == 1) co_return;
    started.reset();
  }
  // Allocated once and overwritten by every read. The handler gets a view into it, so its call
  // must be awaited before the next read, and bytes needed for longer must be copied.
  std::vector<std::uint8_t> buffer(kReceiveBufferSize);
  while (true) {
    auto next = co_await select(random, close.closed(), conn->recv_from(buffer));
    if (next.index() == 0) co_return;
    const auto& received = std::get<1>(next);
    // A read error ends the task; nobody waits for it, so there is no one to tell.
    if (!received) co_return;
    // A connection never reports more than the buffer holds; the bound keeps a faulty one from
    // handing out bytes beyond it.
    const auto size = std::min(received->size, buffer.size());
    co_await handle_inbound_packet(*state, local, local_address, received->from,
                                   std::span(buffer).first(size));
  }
}

boost::asio::awaitable<void> handle_inbound_packet(IceAgentState& state,
                                                   const std::shared_ptr<Candidate>& local,
                                                   const SocketAddr& local_address,
                                                   const SocketAddr& source,
                                                   std::span<const std::uint8_t> bytes) {
  if (stun::looks_like_stun(bytes)) {
    // Bytes that look like STUN but do not decode are dropped here and never fall through to the
    // application data path.
    const auto message = stun::decode(bytes);
    if (!message) {
      log(LogLevel::Warn, "[{}]: Failed to handle decode ICE from {} to {}: {}", role_name(state),
          format_socket_addr(source), format_socket_addr(local_address),
          message.error().to_string());
      co_return;
    }
    co_await handle_inbound_message(state, *message, local, source);
    co_return;
  }
  // The lookup uses the local candidate's network type as well as the source address. Unlike a
  // STUN request, data from an unknown source never creates a candidate.
  const auto remote = co_await find_remote_candidate(state, local->network_type(), source);
  if (!remote) {
    count_dropped_datagram();
    log(LogLevel::Warn, "[{}]: Discarded message, not a valid remote candidate", role_name(state));
    co_return;
  }
  // Marked before the write, so a peer whose data finds no room in the buffer still counts as
  // heard from.
  remote->mark_seen(false);
  if (auto written = state.agent_conn->packet_buffer.write(bytes); !written) {
    count_dropped_datagram();
    log(LogLevel::Warn, "[{}]: failed to write packet: {}", role_name(state),
        written.error().to_string());
  }
}

boost::asio::awaitable<void> handle_inbound_message(IceAgentState& state,
                                                    const stun::Message& received,
                                                    const std::shared_ptr<Candidate>& local,
                                                    const SocketAddr& source) {
  // Every check below reads only what MESSAGE-INTEGRITY covers: an attribute appended on the
  // path, after a genuine check's integrity, must neither nominate nor change the role.
  const stun::Message message = received.authenticated();
  const auto [method, stun_class] = message.type;
  // Requests, success responses and indications of the Binding method go on; anything else stops
  // here.
  if (method != stun::StunMethod::Binding || stun_class == stun::StunClass::ErrorResponse) {
    log(LogLevel::Trace, "[{}]: unhandled STUN from {} to {} class({}) method({})",
        role_name(state), format_socket_addr(source), *local, stun::class_text(stun_class),
        stun::method_text(method));
    co_return;
  }
  if (is_role_conflict(state, message)) co_return;

  // Looked up before the classes part because both branches need it. It may be null, which a
  // response treats as a reason to drop and a request as a candidate to learn.
  auto remote = co_await find_remote_candidate(state, local->network_type(), source);
  if (stun_class == stun::StunClass::SuccessResponse) {
    // Integrity comes before the null check, so the "no such remote" line below is logged for
    // responses that carry the right key.
    if (auto checked = co_await check_response_integrity(state, message); !checked) {
      log_discarded(state, source, checked.error());
      co_return;
    }
    if (!remote) {
      log(LogLevel::Warn, "[{}]: discard success message from ({}), no such remote",
          role_name(state), format_socket_addr(source));
      co_return;
    }
    co_await handle_success_response(state, message, local, remote, source);
  } else if (stun_class == stun::StunClass::Request) {
    // The credentials must pass before a candidate is learned; in the other order, a request with
    // a wrong password could add entries to the remote candidates.
    if (auto checked = co_await check_request_credentials(state, message); !checked) {
      log_discarded(state, source, checked.error());
      co_return;
    }
    if (!remote) {
      remote = co_await learn_peer_reflexive(state, *local, source);
      if (!remote) co_return;
    }
    log(LogLevel::Trace, "[{}]: inbound STUN (Request) from {} to {}", role_name(state),
        format_socket_addr(source), *local);
    co_await handle_binding_request(state, message, local, remote);
  }
  // The early returns above skip this line, so a rejected message does not count as a sign of
  // life. A newly learned candidate is marked too, and an indication, which enters neither branch,
  // does nothing but this.
  if (remote) remote->mark_seen(false);
}

IceResult<void> check_inbound_username(const stun::Message& message, std::string_view expected) {
  const auto username = stun::get_text(message, stun::kAttrUsername);
  if (!username) return std::unexpected(IceError(StunError{username.error()}));
  // Both strings are compared whole, so a matching prefix or a difference in case is a mismatch. A
  // username that cannot be read has already returned as a STUN error, apart from the mismatch
  // error below.
  if (*username == expected) return {};
  return std::unexpected(IceError::other(
      fmt::format("{} expected({}) actual({})", "ErrMismatchUsername", expected, *username)));
}

IceResult<void> check_inbound_integrity(const stun::Message& message, std::string_view key) {
  // The caller chooses the password, as this function does not know the direction of the message.
  // A verifier error is wrapped so that username and integrity failures reach the caller as one
  // error type.
  const auto verified = stun::verify_message_integrity(message, stun::short_term_key(key));
  if (!verified) return std::unexpected(IceError(StunError{verified.error()}));
  return {};
}

}  // namespace zb::ice
