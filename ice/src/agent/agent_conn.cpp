/*
 * Carries application packets over whichever pair is selected at the moment. send looks the pair
 * up on each call, so traffic follows a new selection without reconnecting, while recv takes
 * packets from the buffer, whichever candidate they came in on. The `done` flag, set by the
 * agent's close, is tested first by both.
 */
#include "agent/agent_conn.hpp"

#include "stun/stun_message.hpp"

namespace zb::ice {

namespace {

std::unexpected<net::NetError> not_applicable() {
  return net::io_failure(net::IoKind::Other, "Not applicable");
}

std::unexpected<net::NetError> conn_closed() {
  return net::io_failure(net::IoKind::Other, "Conn is closed");
}

}  // namespace

boost::asio::awaitable<net::NetResult<void>> IceAgentConn::connect(SocketAddr) {
  co_return not_applicable();
}

boost::asio::awaitable<net::NetResult<std::size_t>> IceAgentConn::recv(
    std::span<std::uint8_t> buffer) {
  if (done.load()) co_return conn_closed();
  co_return co_await packet_buffer.read(buffer);
}

boost::asio::awaitable<net::NetResult<net::Received>> IceAgentConn::recv_from(
    std::span<std::uint8_t> buffer) {
  // Read before the wait, so the address reported is that of the pair selected when the call
  // began.
  const auto remote = selected_pair_remote_addr();
  if (!remote) co_return not_applicable();
  auto size = co_await recv(buffer);
  if (!size) co_return std::unexpected(std::move(size.error()));
  co_return net::Received{*size, *remote};
}

boost::asio::awaitable<net::NetResult<std::size_t>> IceAgentConn::send(
    std::span<const std::uint8_t> bytes) {
  if (done.load()) co_return conn_closed();
  // The agent's own STUN checks travel over the same candidates, so the peer could take such
  // application bytes for one of them.
  if (stun::looks_like_stun(bytes)) {
    co_return std::unexpected(net::NetError::other("ErrIceWriteStunMessage"));
  }
  // Before a selection exists, the highest-priority pair that has not failed carries the data,
  // even if its checks are still running.
  auto pair = selected_pair.load();
  if (!pair) {
    pair = co_await best_pair(
        [](CandidatePairState state) { return state != CandidatePairState::Failed; });
  }
  if (!pair) co_return std::size_t{0};
  auto written = co_await write_over_pair(*pair->local, *pair->remote, bytes);
  // The candidate's error keeps its message but becomes kind Other.
  if (!written) co_return net::io_failure(net::IoKind::Other, written.error().message());
  co_return *written;
}

boost::asio::awaitable<net::NetResult<std::size_t>> IceAgentConn::send_to(
    std::span<const std::uint8_t>, SocketAddr) {
  co_return not_applicable();
}

net::NetResult<SocketAddr> IceAgentConn::local_addr() const {
  const auto pair = selected_pair.load();
  if (!pair) return net::io_failure(net::IoKind::AddrNotAvailable, "Addr Not Available");
  return pair->local->socket_address();
}

boost::asio::awaitable<net::NetResult<void>> IceAgentConn::close() {
  co_return net::NetResult<void>{};
}

std::optional<SocketAddr> IceAgentConn::selected_pair_remote_addr() const {
  // Loaded once into a shared pointer, so the pair stays alive even if the selection is replaced
  // before its address is read.
  const auto pair = selected_pair.load();
  if (!pair) return std::nullopt;
  return pair->remote->socket_address();
}

}  // namespace zb::ice
