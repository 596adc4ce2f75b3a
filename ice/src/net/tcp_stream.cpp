/*
 * Carries a TCP byte stream over an Asio socket and turns Asio's error codes into NetError values
 * instead of exceptions. connect opens the socket on the awaiting coroutine's executor and moves
 * it into a new stream, whose reads, writes and option calls then share it.
 */
#include "net/tcp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace zb::ice::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Makes an awaited operation give its error code as the first tuple element instead of throwing
// it.
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// The code is tested first, because the endpoint means nothing when the query failed.
NetResult<SocketAddr> endpoint_or_error(const tcp::endpoint& endpoint,
                                        const boost::system::error_code& code) {
  if (code) return std::unexpected(NetError::from_system(code));
  return SocketAddr{endpoint.address(), endpoint.port()};
}

}  // namespace

asio::awaitable<NetResult<std::shared_ptr<TcpStream>>> SystemTcpStream::connect(SocketAddr peer) {
  tcp::socket socket(co_await asio::this_coro::executor);
  const auto [code] = co_await socket.async_connect({peer.ip, peer.port}, kAwaitTuple);
  if (code) co_return std::unexpected(NetError::from_system(code));
  co_return std::make_shared<SystemTcpStream>(std::move(socket));
}

asio::awaitable<NetResult<std::size_t>> SystemTcpStream::read_some(std::span<std::uint8_t> buffer) {
  const auto [code, read] = co_await socket_.async_read_some(asio::buffer(buffer), kAwaitTuple);
  // Must come before the general check, which would report the peer's orderly end as a failure. An
  // empty buffer gives 0 as well, so 0 marks the end only for a non-empty one.
  if (code == asio::error::eof) co_return std::size_t{0};
  if (code) co_return std::unexpected(NetError::from_system(code));
  co_return read;
}

// May accept fewer bytes than given; the caller has to send the rest, going by the returned count.
asio::awaitable<NetResult<std::size_t>> SystemTcpStream::write_some(
    std::span<const std::uint8_t> bytes) {
  const auto [code, written] = co_await socket_.async_write_some(asio::buffer(bytes), kAwaitTuple);
  if (code) co_return std::unexpected(NetError::from_system(code));
  co_return written;
}

NetResult<void> SystemTcpStream::set_nodelay(bool on) {
  boost::system::error_code code;
  socket_.set_option(tcp::no_delay(on), code);
  if (code) return std::unexpected(NetError::from_system(code));
  return {};
}

NetResult<SocketAddr> SystemTcpStream::local_addr() const {
  boost::system::error_code code;
  const auto endpoint = socket_.local_endpoint(code);
  return endpoint_or_error(endpoint, code);
}

NetResult<SocketAddr> SystemTcpStream::peer_addr() const {
  boost::system::error_code code;
  const auto endpoint = socket_.remote_endpoint(code);
  return endpoint_or_error(endpoint, code);
}

NetResult<void> SystemTcpStream::shutdown_send() {
  boost::system::error_code code;
  socket_.shutdown(tcp::socket::shutdown_send, code);
  if (code) return std::unexpected(NetError::from_system(code));
  return {};
}

}  // namespace zb::ice::net
