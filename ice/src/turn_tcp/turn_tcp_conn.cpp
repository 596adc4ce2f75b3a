/*
 * Presents one TCP stream to a TURN server as a packet connection with a fixed peer. Opening
 * resolves and dials the server; after that each receive yields one frame and each send writes
 * one, with separate locks so that reading and writing do not block each other. A failed read, a
 * failed or timed-out send, or `close` marks the connection closed for both directions, and that
 * state is never undone. The sending side of the socket is shut down separately, once, by `close`
 * or the destructor.
 */
#include "turn_tcp/turn_tcp_conn.hpp"

#include <utility>

#include "turn_tcp/turn_frame.hpp"
#include "zb/base/async/select.hpp"
#include "zb/base/async/with_timeout.hpp"

namespace zb::ice {

namespace asio = boost::asio;
using net::IoKind;
using net::NetError;
using net::NetResult;

namespace {

std::unexpected<NetError> not_connected() {
  return net::io_failure(IoKind::NotConnected, "TURN TCP connection is closed");
}

}  // namespace

asio::awaitable<NetResult<std::shared_ptr<TurnTcpConn>>> TurnTcpConn::open(
    net::Net& net, std::string server, const MonotonicClock& clock, RandomSource& random) {
  auto addresses = co_await net.resolve(std::move(server));
  if (!addresses) co_return std::unexpected(std::move(addresses.error()));
  if (addresses->empty()) {
    co_return net::io_failure(IoKind::InvalidInput, "could not resolve to any address");
  }
  std::optional<NetError> last_error;
  // Addresses are tried in order and the first that dials is used: if the first of three fails and
  // the second connects, the third is not tried. A later failure in `prepare` ends the open
  // without trying another address.
  for (const SocketAddr& address : *addresses) {
    auto stream = co_await net.dial_tcp(address);
    if (stream) co_return prepare(std::move(*stream), clock, random);
    last_error = std::move(stream.error());
  }
  // The list was not empty, so at least one dial has failed and the error is set.
  co_return std::unexpected(std::move(*last_error));
}

NetResult<std::shared_ptr<TurnTcpConn>> TurnTcpConn::prepare(
    std::shared_ptr<net::TcpStream> stream, const MonotonicClock& clock, RandomSource& random) {
  // Dropping the stream on a failure closes its socket.
  if (auto nodelay = stream->set_nodelay(true); !nodelay) {
    return std::unexpected(std::move(nodelay.error()));
  }
  auto local = stream->local_addr();
  if (!local) return std::unexpected(std::move(local.error()));
  auto peer = stream->peer_addr();
  if (!peer) return std::unexpected(std::move(peer.error()));
  return std::make_shared<TurnTcpConn>(std::move(stream), *local, *peer, clock, random);
}

TurnTcpConn::TurnTcpConn(std::shared_ptr<net::TcpStream> stream, SocketAddr local,
                         SocketAddr peer, const MonotonicClock& clock, RandomSource& random)
    : stream_(std::move(stream)),
      local_(std::move(local)),
      peer_(std::move(peer)),
      clock_(clock),
      random_(random),
      closed_(Watch<bool>(false).sender) {}

TurnTcpConn::~TurnTcpConn() {
  // Skipped when `close` has already shut the stream down; a failure has nobody left to report to.
  if (!shut_down_.exchange(true)) (void)stream_->shutdown_send();
}

void TurnTcpConn::mark_closed() {
  // The exchange lets just the first caller notify the watchers, however many failures arrive
  // together.
  if (!closed_flag_.exchange(true)) closed_.send(true);
}

asio::awaitable<NetResult<void>> TurnTcpConn::connect(SocketAddr peer) {
  if (peer != peer_) co_return net::io_failure(IoKind::InvalidInput, "TURN TCP peer cannot change");
  co_return NetResult<void>{};
}

asio::awaitable<NetResult<std::size_t>> TurnTcpConn::recv(std::span<std::uint8_t> buffer) {
  auto receiver = closed_.subscribe();
  const auto guard = co_await reader_.acquire();
  // Checked again under the lock, since the connection may have closed while an earlier reader
  // held it.
  if (receiver.borrow()) co_return not_connected();
  // Racing the read against the close signal lets `close` end a receive that is waiting on a
  // silent server.
  auto outcome = co_await select(random_, receiver.changed(), read_turn_frame(*stream_, buffer));
  if (outcome.index() == 0) co_return not_connected();
  auto& read = std::get<1>(outcome);
  // A stream whose framing is lost, or that has ended, can give no further message.
  if (!read) mark_closed();
  co_return std::move(read);
}

asio::awaitable<NetResult<net::Received>> TurnTcpConn::recv_from(std::span<std::uint8_t> buffer) {
  auto read = co_await recv(buffer);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return net::Received{*read, peer_};
}

asio::awaitable<NetResult<void>> TurnTcpConn::write_locked(std::span<const std::uint8_t> bytes) {
  // Held across message and padding, so frames from concurrent senders cannot interleave.
  const auto guard = co_await writer_.acquire();
  if (is_closed()) co_return not_connected();
  co_return co_await write_turn_frame(*stream_, bytes);
}

asio::awaitable<NetResult<std::size_t>> TurnTcpConn::send(std::span<const std::uint8_t> bytes) {
  if (is_closed()) co_return not_connected();
  // The limit covers the wait for the writer lock as well as the write itself.
  auto written = co_await with_timeout(clock_, kSendLimit, write_locked(bytes));
  if (!written) {
    // The write may have stopped part-way through a frame, after which the server could no longer
    // find the next one, so the connection is given up.
    mark_closed();
    co_return net::io_failure(IoKind::TimedOut, "TURN TCP send timed out");
  }
  if (!*written) {
    mark_closed();
    co_return std::unexpected(std::move(written->error()));
  }
  co_return bytes.size();
}

asio::awaitable<NetResult<std::size_t>> TurnTcpConn::send_to(std::span<const std::uint8_t> bytes,
                                                             SocketAddr destination) {
  if (auto same = co_await connect(std::move(destination)); !same) {
    co_return std::unexpected(std::move(same.error()));
  }
  co_return co_await send(bytes);
}

asio::awaitable<NetResult<void>> TurnTcpConn::close() {
  // Marked before taking the lock, so senders queued behind the current write give up instead of
  // writing, while that write may still finish its frame.
  mark_closed();
  const auto guard = co_await writer_.acquire();
  if (shut_down_.exchange(true)) co_return NetResult<void>{};
  co_return stream_->shutdown_send();
}

}  // namespace zb::ice
