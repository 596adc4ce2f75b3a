/*
 * Relays loopback traffic to a server through coroutines that all run on the link's one thread.
 * Each forward call parses the server's address, binds a port of its own and spawns the loops that
 * serve it, then returns that port to the caller. The loops share one atomic flag with the test's
 * thread: the datagram loops read it after every receive, the stream loops wait on it before they
 * move data. Since only that thread touches the sockets and the map once they are spawned, these
 * need no lock.
 */
#include "e2e/cut_link.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <map>
#include <utility>

namespace zb::e2e {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Cut = std::shared_ptr<std::atomic<bool>>;

// Makes each operation return its error as the first element of a tuple instead of throwing, so a
// closed socket ends a loop through an ordinary test.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Mending only stores a flag and wakes nobody, so held coroutines look at it every 5 ms and go on
// about that long after the link is mended.
constexpr std::chrono::milliseconds kMendPoll{5};
constexpr int kPortAttempts = 20;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// Suspends only the calling coroutine; the thread stays free for the other streams and datagrams.
// On a link that is not cut it returns without waiting on the timer.
asio::awaitable<void> until_mended(const Cut& cut) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (cut->load()) {
    timer.expires_after(kMendPoll);
    (void)co_await timer.async_wait(kTuple);
  }
}

Result<asio::ip::address> upstream_address(const std::string& upstream, std::uint16_t& port) {
  const std::size_t colon = upstream.rfind(':');
  if (colon == std::string::npos) return fail("an upstream is host:port");
  boost::system::error_code error;
  const auto address = asio::ip::make_address(upstream.substr(0, colon), error);
  if (error) return fail("an upstream host is an IP address");
  port = static_cast<std::uint16_t>(std::stoi(upstream.substr(colon + 1)));
  return address;
}

// One forwarded stream: the device's end and the server's.
struct TcpPair {
  tcp::socket near;
  tcp::socket far;
  // Both pumps of a pair call this, and closing a closed socket does no harm. Closing both ends
  // also makes the other pump's pending read or write fail, which is how that pump learns to stop.
  void close() {
    boost::system::error_code ignored;
    near.close(ignored);
    far.close(ignored);
  }
};

// Carries one direction only; a second pump carries the other. `from` and `to` refer to sockets
// inside `pair`, so the shared pointer held here keeps them alive while the coroutine is
// suspended.
asio::awaitable<void> pump(std::shared_ptr<TcpPair> pair, tcp::socket& from, tcp::socket& to,
                           Cut cut) {
  std::array<std::uint8_t, 16 * 1024> buffer{};
  for (;;) {
    // Waiting before the read leaves the sender's bytes in the socket, so a long cut fills its
    // buffers and holds the sender back.
    co_await until_mended(cut);
    auto [read_error, size] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
    if (read_error) break;
    // The cut may have come while the read was pending. What was read by then, at most 16 KiB, is
    // kept in the buffer and written after the mend, so the stream loses nothing.
    co_await until_mended(cut);
    auto [write_error, written] =
        co_await asio::async_write(to, asio::buffer(buffer.data(), size), kTuple);
    if (write_error) break;
  }
  // An end of stream counts as a read error, so one side's close ends both directions.
  pair->close();
}

asio::awaitable<void> accept_streams(std::shared_ptr<tcp::acceptor> acceptor,
                                     tcp::endpoint upstream, Cut cut) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Connections are taken one at a time: while the loop waits below for the mend or for the
    // server, later ones stay in the listening queue.
    auto [error, near] = co_await acceptor->async_accept(kTuple);
    if (error) co_return;
    auto pair = std::make_shared<TcpPair>(TcpPair{std::move(near), tcp::socket(executor)});
    // No new connection reaches the server while the link is cut.
    co_await until_mended(cut);
    auto [connect_error] = co_await pair->far.async_connect(upstream, kTuple);
    if (connect_error) {
      pair->close();
      // A server that refuses costs only this connection; the device sees it closed, and the port
      // goes on listening.
      continue;
    }
    asio::co_spawn(executor, pump(pair, pair->near, pair->far, cut), asio::detached);
    asio::co_spawn(executor, pump(pair, pair->far, pair->near, cut), asio::detached);
  }
}

// The link's UDP port and, for every device socket that sent to it, a socket of its own
// towards the server, so that the server tells the devices apart.
struct UdpForward {
  udp::socket front;
  udp::endpoint upstream;
  // Keyed by the device's address and port. Entries are not removed, so a device socket keeps its
  // server-side port for as long as the forward lives.
  std::map<udp::endpoint, std::shared_ptr<udp::socket>> backs;
};

// Answers leave through the front socket, so the device sees them come from the address it wrote
// to.
asio::awaitable<void> back_to_front(std::shared_ptr<UdpForward> forward,
                                    std::shared_ptr<udp::socket> back, udp::endpoint device,
                                    Cut cut) {
  // Larger than any UDP datagram can be, so none is cut short.
  std::array<std::uint8_t, 64 * 1024> buffer{};
  for (;;) {
    auto [error, size] = co_await back->async_receive(asio::buffer(buffer), kTuple);
    if (error) co_return;
    // The datagram is received first and then dropped. Left unread, it would wait in the socket's
    // buffer and arrive late, after the mend.
    if (cut->load()) continue;
    (void)co_await forward->front.async_send_to(asio::buffer(buffer.data(), size), device, kTuple);
  }
}

asio::awaitable<void> front_to_back(std::shared_ptr<UdpForward> forward, Cut cut) {
  const auto executor = co_await asio::this_coro::executor;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  for (;;) {
    udp::endpoint device;
    auto [error, size] =
        co_await forward->front.async_receive_from(asio::buffer(buffer), device, kTuple);
    if (error) co_return;
    if (cut->load()) continue;
    // A new device gets an empty pointer here, which the next test fills in. References into a
    // std::map survive later insertions, so `back` stays valid across the send below.
    std::shared_ptr<udp::socket>& back = forward->backs[device];
    if (!back) {
      back = std::make_shared<udp::socket>(executor, udp::endpoint(kLoopback, 0));
      boost::system::error_code ignored;
      // Fixes the server as the peer: sends need no address, and datagrams from elsewhere do not
      // reach this socket.
      back->connect(forward->upstream, ignored);
      asio::co_spawn(executor, back_to_front(forward, back, device, cut), asio::detached);
    }
    (void)co_await back->async_send(asio::buffer(buffer.data(), size), kTuple);
  }
}

std::string address_text(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

// The work guard keeps run() from returning while nothing has been spawned yet. The thread is the
// last member declared, so the context and the flag exist before it starts.
CutLink::CutLink() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

CutLink::~CutLink() {
  work_.reset();
  // The accept and receive loops wait without end, so dropping the guard alone would not let run()
  // return. Stopping does, and the join must follow before the context the thread uses is
  // destroyed.
  io_.stop();
  thread_.join();
}

// The system picks a free TCP port, then UDP is tried on the same number. If that fails, the
// acceptor is dropped and another port is tried, up to 20 times.
Result<std::string> CutLink::forward_udp_and_tcp(const std::string& upstream) {
  std::uint16_t port = 0;
  auto address = upstream_address(upstream, port);
  if (!address) return std::unexpected(std::move(address.error()));
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    auto acceptor = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(kLoopback, 0));
    const std::uint16_t own_port = acceptor->local_endpoint().port();
    udp::socket front(io_);
    boost::system::error_code error;
    front.open(udp::v4(), error);
    if (!error) front.bind(udp::endpoint(kLoopback, own_port), error);
    if (error) continue;  // the port is taken for UDP: another one
    auto forward = std::make_shared<UdpForward>(
        UdpForward{std::move(front), udp::endpoint(*address, port), {}});
    asio::co_spawn(io_, front_to_back(std::move(forward), cut_), asio::detached);
    asio::co_spawn(io_, accept_streams(std::move(acceptor), tcp::endpoint(*address, port), cut_),
                   asio::detached);
    return address_text(own_port);
  }
  return fail("no port of 127.0.0.1 was free for both UDP and TCP");
}

// Any free TCP port will do here, so there is no second bind to fail and no retry.
Result<std::string> CutLink::forward_tcp(const std::string& upstream) {
  std::uint16_t port = 0;
  auto address = upstream_address(upstream, port);
  if (!address) return std::unexpected(std::move(address.error()));
  auto acceptor = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(kLoopback, 0));
  const std::uint16_t own_port = acceptor->local_endpoint().port();
  asio::co_spawn(io_, accept_streams(std::move(acceptor), tcp::endpoint(*address, port), cut_),
                 asio::detached);
  return address_text(own_port);
}

}  // namespace zb::e2e
