#pragma once

// What the agent does with every datagram that reaches a local candidate: STUN goes through
// the acceptance checks (method and class, role conflict, USERNAME, MESSAGE-INTEGRITY) to the
// selector of the current role, a valid request from an unknown source first teaches a
// peer-reflexive candidate, and anything else from a known remote candidate is application data
// for the agent connection. Nothing here answers a message: a message that fails a check, and
// a role conflict, get no answer.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "agent/agent_state.hpp"
#include "candidate/candidate.hpp"
#include "ice_error.hpp"
#include "net/packet_conn.hpp"
#include "stun/stun_message.hpp"
#include "util/ip_literal.hpp"
#include "zb/base/async/close_broadcast.hpp"

namespace zb::ice {

// One receive buffer of this size serves every datagram of a task.
inline constexpr std::size_t kReceiveBufferSize = 8192;

// The receive task of a local candidate: waits for the start of the checks when `started` is
// given, then reads `conn` datagram by datagram, each handled to its end before the next read.
// The close signal or a read error ends it silently.
boost::asio::awaitable<void> receive_loop(std::shared_ptr<IceAgentState> state,
                                          std::shared_ptr<Candidate> local, CloseSubscriber close,
                                          std::optional<CloseSubscriber> started,
                                          std::shared_ptr<net::PacketConn> conn,
                                          SocketAddr local_address);

// STUN when at least 20 bytes with the magic cookie at bytes 4 to 7 (decoded, FINGERPRINT not
// verified); anything else is application data, taken from known remote candidates alone.
boost::asio::awaitable<void> handle_inbound_packet(IceAgentState& state,
                                                   const std::shared_ptr<Candidate>& local,
                                                   const SocketAddr& local_address,
                                                   const SocketAddr& source,
                                                   std::span<const std::uint8_t> bytes);

boost::asio::awaitable<void> handle_inbound_message(IceAgentState& state,
                                                    const stun::Message& message,
                                                    const std::shared_ptr<Candidate>& local,
                                                    const SocketAddr& source);

// The USERNAME must be `expected` byte for byte.
IceResult<void> check_inbound_username(const stun::Message& message, std::string_view expected);
// MESSAGE-INTEGRITY with `key`'s bytes as the short-term key.
IceResult<void> check_inbound_integrity(const stun::Message& message, std::string_view key);

}  // namespace zb::ice
