/*
 * Checks the UDP connection on real loopback sockets: binding, traffic in both directions at once,
 * datagrams too long for the buffer, closing, and connecting to a peer. Each test binds its
 * sockets through the fixture and drives coroutines on the fixture's runtime, either to their end
 * with run() or in the background with spawn(). Tests that need a read to be pending spawn it and
 * call settle() before they go on.
 */
#include "net/udp_conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "diagnostics.hpp"
#include "net/net.hpp"
#include "net_test_support.hpp"

namespace zb::ice::net {
namespace {

namespace asio = boost::asio;

std::vector<std::uint8_t> datagram(std::size_t length, std::uint8_t fill) {
  return std::vector<std::uint8_t>(length, fill);
}

// Every test runs on 127.0.0.1 and again on ::1.
class UdpConnOnLoopback : public ::testing::TestWithParam<SocketAddr> {
 protected:
  std::shared_ptr<PacketConn> bind() {
    return run_.run([this]() -> asio::awaitable<std::shared_ptr<PacketConn>> {
      auto conn = co_await net_.bind_udp(GetParam());
      // An exception, because the fatal gtest assertions only work in functions that return void.
      if (!conn) throw std::runtime_error(conn.error().to_string());
      co_return std::move(*conn);
    }());
  }
  static SocketAddr address_of(const PacketConn& conn) { return *conn.local_addr(); }

  test::DrivenRunTime run_;
  SystemNet net_;
};

TEST_P(UdpConnOnLoopback, BindsOnTheGivenAddressWithAPortOfTheSystemsChoice) {
  const auto conn = bind();
  const SocketAddr local = address_of(*conn);
  EXPECT_EQ(local.ip, GetParam().ip);
  EXPECT_NE(local.port, 0);
  EXPECT_EQ(conn->remote_addr(), std::nullopt);
  EXPECT_NE(conn->as<UdpConn>(), nullptr) << "the type access reaches the UDP connection";
}

TEST_P(UdpConnOnLoopback, SendAndReceiveRunAtOnceOnOneSocket) {
  constexpr int kEach = 50;
  const auto a = bind();
  const auto b = bind();
  int a_got = 0;
  int b_got = 0;
  // Each socket has a read pending for the whole exchange while its own sends go out.
  const auto receive = [](std::shared_ptr<PacketConn> conn, SocketAddr expected_from,
                          int& got) -> asio::awaitable<void> {
    // The arguments are copied into the coroutine, except `got`, which refers to a counter in the
    // test body. An unexpected sender or size ends the loop and leaves the count short.
    std::vector<std::uint8_t> into(64);
    while (got < kEach) {
      const auto read = co_await conn->recv_from(into);
      if (!read || read->from != expected_from || read->size != 10) co_return;
      ++got;
    }
  };
  const auto send = [](std::shared_ptr<PacketConn> conn, SocketAddr to) -> asio::awaitable<void> {
    for (int i = 0; i < kEach; ++i) {
      if (!co_await conn->send_to(datagram(10, static_cast<std::uint8_t>(i)), to)) co_return;
    }
  };
  // The receivers are spawned ahead of the senders, so that the reads are under way when the first
  // datagrams go out.
  run_.spawn(receive(a, address_of(*b), a_got));
  run_.spawn(receive(b, address_of(*a), b_got));
  run_.spawn(send(a, address_of(*b)));
  run_.spawn(send(b, address_of(*a)));
  run_.run([&]() -> asio::awaitable<bool> {
    // Each pass goes back through the executor, which gives the four coroutines their turns; a
    // bare loop would keep the thread to itself.
    while (a_got < kEach || b_got < kEach)
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return true;
  }());
  EXPECT_EQ(a_got, kEach);
  EXPECT_EQ(b_got, kEach);
}

TEST_P(UdpConnOnLoopback, ADatagramLongerThanTheBufferIsDroppedAndCountedAndTheReadGoesOn) {
  const auto reader = bind();
  const auto sender = bind();
  // This counter is not tied to one connection, so the test compares the difference and not the
  // value.
  const std::uint64_t dropped_before = dropped_datagrams();
  const test::DiagnosticCapture diagnostics(LogLevel::Debug);
  const auto outcome = run_.run([&]() -> asio::awaitable<std::vector<std::optional<Received>>> {
    const SocketAddr to = address_of(*reader);
    // All three are sent before the first read. Against a buffer of 8192 bytes, 9000 is too long,
    // 100 fits easily and 8192 fits exactly.
    co_await sender->send_to(datagram(9000, 1), to);
    co_await sender->send_to(datagram(100, 2), to);
    co_await sender->send_to(datagram(8192, 3), to);
    std::vector<std::uint8_t> into(8192);
    std::vector<std::optional<Received>> reads;
    // Two reads for three datagrams: the first has to pass over the long one and return the one
    // filled with 2. Checking the first and last byte shows that the right datagram arrived; a
    // read that fails the check is stored as empty.
    for (const std::uint8_t expected : {2, 3}) {
      const auto read = co_await reader->recv_from(into);
      if (read && into[0] == expected && into[read->size - 1] == expected) {
        reads.emplace_back(*read);
      } else {
        reads.emplace_back();
      }
    }
    co_return reads;
  }());
  ASSERT_EQ(outcome.size(), 2u);
  ASSERT_TRUE(outcome[0]) << "the 100-byte datagram after the long one";
  EXPECT_EQ(outcome[0]->size, 100u);
  EXPECT_EQ(outcome[0]->from, address_of(*sender));
  ASSERT_TRUE(outcome[1]) << "a datagram that fills the buffer exactly";
  EXPECT_EQ(outcome[1]->size, 8192u);
  EXPECT_EQ(reader->as<UdpConn>()->oversized_dropped(), 1u);
  EXPECT_EQ(dropped_datagrams(), dropped_before + 1);
  const auto lines = diagnostics.lines();
  // One drop gives one line, and the two datagrams that fit log nothing at this level.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("dropped a datagram of 9000 bytes"), std::string::npos) << lines[0];
}

TEST_P(UdpConnOnLoopback, CloseEndsAPendingReadWithNotConnectedAndRefusesLaterCalls) {
  const auto conn = bind();
  // Empty while the read is still waiting, which keeps that apart from a read that ended in an
  // error.
  std::optional<NetResult<std::size_t>> pending;
  run_.spawn([&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> into(16);
    pending.emplace(co_await conn->recv(into));
  });
  run_.settle();
  ASSERT_FALSE(pending) << "nothing was sent";
  EXPECT_TRUE(run_.run(conn->close()));
  // The pending read ends in its own coroutine, which has to run once more before the result can
  // be seen.
  run_.settle();
  ASSERT_TRUE(pending);
  ASSERT_FALSE(*pending);
  EXPECT_EQ(pending->error().io_kind(), IoKind::NotConnected);

  const auto send = run_.run(conn->send_to(datagram(4, 0), address_of(*conn)));
  ASSERT_FALSE(send);
  EXPECT_EQ(send.error().io_kind(), IoKind::NotConnected);
  EXPECT_TRUE(run_.run(conn->close())) << "a second close changes nothing";
}

TEST_P(UdpConnOnLoopback, AConnectedSocketSendsToItsPeerAndReportsIt) {
  const auto a = bind();
  const auto b = bind();
  // Without a peer, send() has no destination and fails; only send_to() works on an unconnected
  // socket.
  const auto unconnected = run_.run(a->send(datagram(4, 0)));
  ASSERT_FALSE(unconnected);
  EXPECT_EQ(unconnected.error().io_kind(), IoKind::NotConnected);

  // Only `a` is connected. `b` stays unconnected and learns the sender from the datagram.
  ASSERT_TRUE(run_.run(a->connect(address_of(*b))));
  EXPECT_EQ(a->remote_addr(), address_of(*b));
  const auto read = run_.run([&]() -> asio::awaitable<NetResult<Received>> {
    if (!co_await a->send(datagram(12, 7))) co_return io_failure(IoKind::Other, "send failed");
    std::vector<std::uint8_t> into(64);
    co_return co_await b->recv_from(into);
  }());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size, 12u);
  EXPECT_EQ(read->from, address_of(*a));
}

// Makes two runs of each test, whose names end in V4 and V6.
INSTANTIATE_TEST_SUITE_P(Loopback, UdpConnOnLoopback,
                         ::testing::Values(test::kLoopbackV4, test::kLoopbackV6),
                         [](const auto& info) { return info.param.ip.is_v4() ? "V4" : "V6"; });

}  // namespace
}  // namespace zb::ice::net
