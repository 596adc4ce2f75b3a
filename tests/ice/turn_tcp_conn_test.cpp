/*
 * Checks how TurnTcpConn cuts a byte stream into TURN frames, pads what it sends and closes when
 * the framing is lost. The fixture puts the connection on one end of an in-memory stream, and the
 * tests play the server on the other through server_writes() and server_reads(). Time is driven by
 * the test runtime, so the send limit is checked without waiting for it. The last test goes over
 * real loopback sockets, to cover opening by address as well.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/memory_stream.hpp"
#include "net/net.hpp"
#include "net_test_support.hpp"
#include "turn_tcp/turn_tcp_conn.hpp"

namespace zb::ice {
namespace {

namespace asio = boost::asio;
using net::IoKind;
using net::NetResult;
using Bytes = std::vector<std::uint8_t>;

// Only the addresses that the in-memory pair reports; no socket is bound to them.
const SocketAddr kClient{asio::ip::make_address("127.0.0.1"), 40000};
const SocketAddr kServer{asio::ip::make_address("127.0.0.1"), 3478};

// Remembers whether Nagle's algorithm was switched off on the stream it wraps.
class NodelayRecorder final : public net::TcpStream {
 public:
  explicit NodelayRecorder(std::shared_ptr<net::TcpStream> inner) : inner_(std::move(inner)) {}
  asio::awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    co_return co_await inner_->read_some(buffer);
  }
  asio::awaitable<NetResult<std::size_t>> write_some(std::span<const std::uint8_t> b) override {
    co_return co_await inner_->write_some(b);
  }
  NetResult<void> set_nodelay(bool on) override {
    // Noted before the call goes on to the wrapped stream, so the request is remembered whatever
    // comes of it. The field stays empty if nobody asks.
    nodelay = on;
    return inner_->set_nodelay(on);
  }
  NetResult<SocketAddr> local_addr() const override { return inner_->local_addr(); }
  NetResult<SocketAddr> peer_addr() const override { return inner_->peer_addr(); }
  NetResult<void> shutdown_send() override { return inner_->shutdown_send(); }

  std::optional<bool> nodelay;

 private:
  std::shared_ptr<net::TcpStream> inner_;
};

// A TurnTcpConn on one end of an in-memory stream; the test plays the server on the other.
class TurnTcpConnTest : public ::testing::Test {
 protected:
  TurnTcpConnTest() {
    auto pair = net::memory_stream_pair(kClient, kServer);
    recorder_ = std::make_shared<NodelayRecorder>(pair.first);
    server_ = pair.second;
    // The connection gets the recorder and not the bare stream, while recorder_ keeps hold of it
    // so that a test can look at what was asked.
    conn_ = *TurnTcpConn::prepare(recorder_, runtime_.clock(), random_);
  }

  void server_writes(const Bytes& bytes) {
    runtime_.run([&]() -> asio::awaitable<bool> {
      // write_some may take only part of the bytes, so the loop goes on with what is left.
      std::span<const std::uint8_t> rest(bytes);
      while (!rest.empty()) rest = rest.subspan(*co_await server_->write_some(rest));
      co_return true;
    }());
  }

  // Whatever the server has been sent so far.
  Bytes server_reads(std::size_t count) {
    // Waits until `count` bytes have arrived. If the stream ends or fails earlier, the result
    // still has `count` bytes, with zeros where nothing was read.
    Bytes bytes(count);
    runtime_.run([&]() -> asio::awaitable<bool> {
      std::span<std::uint8_t> rest(bytes);
      while (!rest.empty()) {
        const auto read = co_await server_->read_some(rest);
        if (!read || *read == 0) co_return false;
        rest = rest.subspan(*read);
      }
      co_return true;
    }());
    return bytes;
  }

  // `buffer_size` is the room offered to the connection, which several tests set on purpose. `out`
  // is written only on success and cut to the length read.
  NetResult<std::size_t> recv(std::size_t buffer_size, Bytes* out = nullptr) {
    Bytes buffer(buffer_size);
    auto read = runtime_.run(conn_->recv(buffer));
    if (read && out) out->assign(buffer.begin(), buffer.begin() + static_cast<long>(*read));
    return read;
  }

  NetResult<std::size_t> send(const Bytes& bytes) { return runtime_.run(conn_->send(bytes)); }

  // Closed for good means that both directions refuse with NotConnected, not only that the flag is
  // set.
  void expect_closed_for_good() {
    EXPECT_TRUE(conn_->is_closed());
    const auto read = recv(64);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().io_kind(), IoKind::NotConnected);
    // Twenty zero bytes form a complete STUN header with length 0, so the refusal comes from the
    // closed state and not from the content.
    const auto sent = send(Bytes(20, 0));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().io_kind(), IoKind::NotConnected);
  }

  // The clock and the random source handed to the connection are declared before conn_, and so are
  // destroyed after it.
  test::DrivenRunTime runtime_;
  SeededRandom random_{11};
  std::shared_ptr<NodelayRecorder> recorder_;
  std::shared_ptr<net::TcpStream> server_;
  std::shared_ptr<TurnTcpConn> conn_;
};

// `length` goes into the header in network byte order, while `body` sets how many bytes really
// follow, so a test can make the two disagree. frame(0x40, 5, 5) is 40 01 00 05 and five times AB,
// 9 bytes in all.
Bytes frame(std::uint8_t first, std::uint16_t length, std::size_t body, std::uint8_t fill = 0xAB) {
  Bytes bytes{first, 0x01, static_cast<std::uint8_t>(length >> 8),
              static_cast<std::uint8_t>(length & 0xFF)};
  bytes.resize(4 + body, fill);
  return bytes;
}

TEST_F(TurnTcpConnTest, ReadsFramesByTheirKindAndLength) {
  struct Case {
    std::uint8_t first;
    std::uint16_t length;
    std::size_t frame;    // what recv gives
    std::size_t padding;  // zero bytes after it on the stream
  };
  // Below 0x40 the length leaves out the 20-byte STUN header: 0x01 with L = 8 gives 28. From 0x40
  // to 0x7F it leaves out 4 bytes, and the frame is padded to a multiple of four: L = 5 gives 9
  // bytes and 3 of padding.
  const Case cases[] = {
      {0x00, 0, 20, 0}, {0x01, 8, 28, 0}, {0x3F, 3, 23, 0},  // STUN: 20 + L, never padded
      {0x40, 0, 4, 0},  {0x40, 5, 9, 3},  {0x7F, 8, 12, 0},  {0x41, 6, 10, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "first byte " << int{c.first} << ", L " << c.length);
    Bytes stream = frame(c.first, c.length, c.frame - 4);
    stream.resize(stream.size() + c.padding, 0);
    const Bytes next = frame(0x40, 1, 1, 0x5A);  // read intact only when the padding was taken
    stream.insert(stream.end(), next.begin(), next.end());
    // The second frame has 5 bytes and needs 3 of padding as well. All cases share one connection,
    // so a miscounted byte here would spoil the next case.
    stream.resize(stream.size() + 3, 0);
    server_writes(stream);

    Bytes got;
    ASSERT_EQ(recv(64, &got).value(), c.frame);
    EXPECT_EQ(got, Bytes(stream.begin(), stream.begin() + static_cast<long>(c.frame)));
    ASSERT_EQ(recv(64, &got).value(), 5u);
    EXPECT_EQ(got, next);
  }
}

// 4 + 12 fills the 16 bytes exactly. The case OneByteTooLong below needs 17 and is refused.
TEST_F(TurnTcpConnTest, AcceptsAFrameAsLongAsTheBuffer) {
  server_writes(frame(0x40, 12, 12));
  EXPECT_EQ(recv(16).value(), 16u);
}

// Each of these leaves the stream without its framing, so the connection closes for good.
struct ReadFailure {
  const char* name;
  Bytes stream;
  std::size_t buffer;
  // Whether the server ends its sending side after `stream`. The cases of a truncated frame need
  // this, as the read would otherwise wait for more bytes.
  bool end_stream;
  IoKind kind;
  // An empty text means that only the kind of error is checked.
  const char* text;
};

class TurnTcpReadFailureTest : public TurnTcpConnTest,
                               public ::testing::WithParamInterface<ReadFailure> {};

TEST_P(TurnTcpReadFailureTest, FailsAndClosesTheConnection) {
  const ReadFailure& failure = GetParam();
  if (!failure.stream.empty()) server_writes(failure.stream);
  if (failure.end_stream) {
    ASSERT_TRUE(server_->shutdown_send());
  }
  const auto read = recv(failure.buffer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().io_kind(), failure.kind);
  if (*failure.text) {
    EXPECT_EQ(read.error().cause(), failure.text);
  }
  expect_closed_for_good();
}

// A frame too long for the buffer and an unknown first byte are InvalidData; an end of the stream
// is UnexpectedEof wherever it falls. EndInsideFrame announces 28 bytes and delivers 8.
// EndInsidePadding delivers its 9 bytes in full and still fails, because the 3 bytes of padding
// belong to the same read.
INSTANTIATE_TEST_SUITE_P(
    Cases, TurnTcpReadFailureTest,
    ::testing::Values(
        ReadFailure{"OneByteTooLong", frame(0x40, 13, 13), 16, false, IoKind::InvalidData,
                    "TURN frame exceeds receive buffer"},
        ReadFailure{"BufferUnderHeader", frame(0x40, 0, 0), 3, false, IoKind::InvalidData,
                    "TURN frame exceeds receive buffer"},
        ReadFailure{"First0x80", frame(0x80, 0, 0), 64, false, IoKind::InvalidData,
                    "Invalid TURN frame"},
        ReadFailure{"First0xC0", frame(0xC0, 0, 0), 64, false, IoKind::InvalidData,
                    "Invalid TURN frame"},
        ReadFailure{"CleanEndBetweenFrames", {}, 64, true, IoKind::UnexpectedEof, ""},
        ReadFailure{"EndInsideHeader", {0x40, 0x00}, 64, true, IoKind::UnexpectedEof, ""},
        ReadFailure{"EndInsideFrame", frame(0x00, 8, 4), 64, true, IoKind::UnexpectedEof, ""},
        ReadFailure{"EndInsidePadding", frame(0x40, 5, 5), 64, true, IoKind::UnexpectedEof, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TurnTcpConnTest, PadsChannelDataAndNothingElse) {
  // The result counts the caller's bytes and not the padding: 9 here, with 12 on the stream. The
  // frame starting with 0x80, which a read would refuse, is sent as it is and unpadded.
  EXPECT_EQ(send(frame(0x40, 5, 5, 0x11)).value(), 9u);
  EXPECT_EQ(send(frame(0x00, 8, 24, 0x22)).value(), 28u);
  EXPECT_EQ(send(frame(0x80, 0, 1, 0x33)).value(), 5u);
  EXPECT_EQ(send({}).value(), 0u);
  Bytes expected = frame(0x40, 5, 5, 0x11);
  expected.insert(expected.end(), 3, 0);
  for (const Bytes& more : {frame(0x00, 8, 24, 0x22), frame(0x80, 0, 1, 0x33)}) {
    expected.insert(expected.end(), more.begin(), more.end());
  }
  EXPECT_EQ(server_reads(expected.size()), expected);
  // Nothing more was written: the server sees the end right after once the client closes.
  ASSERT_TRUE(runtime_.run(conn_->close()));
  Bytes rest(1);
  // A read of 0 bytes is the end of the stream; a stray byte of padding would give 1 here.
  EXPECT_EQ(runtime_.run(server_->read_some(rest)).value(), 0u);
}

TEST_F(TurnTcpConnTest, SendsOnlyToItsServer) {
  // The fixture only called prepare(), so it is prepare() that switches Nagle's algorithm off.
  EXPECT_EQ(recorder_->nodelay, std::optional(true));
  EXPECT_EQ(conn_->local_addr().value(), kClient);
  EXPECT_TRUE(runtime_.run(conn_->connect(kServer)));
  // The same IP address with another port is already a different peer.
  const SocketAddr other{kServer.ip, 3479};
  const auto refused = runtime_.run(conn_->send_to(frame(0x40, 0, 0), other));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().io_kind(), IoKind::InvalidInput);
  EXPECT_EQ(refused.error().cause(), "TURN TCP peer cannot change");
  // Unlike a broken frame on reading, a refused address leaves the connection usable.
  EXPECT_FALSE(conn_->is_closed());
  EXPECT_EQ(runtime_.run(conn_->send_to(frame(0x40, 1, 1, 0x7E), kServer)).value(), 5u);
  // The refused frame would have come first on the stream, so these 8 bytes also show that none of
  // it was written.
  EXPECT_EQ(server_reads(8), (Bytes{0x40, 0x01, 0x00, 0x01, 0x7E, 0, 0, 0}));
}

TEST_F(TurnTcpConnTest, CloseEndsAWaitingRead) {
  std::optional<NetResult<std::size_t>> read;
  Bytes buffer(64);
  runtime_.spawn([&]() -> asio::awaitable<void> { read = co_await conn_->recv(buffer); });
  runtime_.settle();
  // The outer optional tells whether the read has ended, the inner result how. It must still be
  // waiting here, or the close below would prove nothing.
  ASSERT_FALSE(read);
  ASSERT_TRUE(runtime_.run(conn_->close()));
  // Gives the reading coroutine its turn to store the result.
  runtime_.settle();
  ASSERT_TRUE(read);
  ASSERT_FALSE(*read);
  EXPECT_EQ(read->error().io_kind(), IoKind::NotConnected);
  expect_closed_for_good();
  EXPECT_EQ(conn_->remote_addr(), std::optional(kServer));
  EXPECT_EQ(conn_->local_addr().value(), kClient);
}

TEST_F(TurnTcpConnTest, ASendThatStallsTimesOutAndClosesTheConnection) {
  // More than the stream holds while the server reads nothing.
  Bytes big(300 * 1024, 0);
  std::optional<NetResult<std::size_t>> sent;
  std::optional<NetResult<std::size_t>> read;
  Bytes buffer(64);
  runtime_.spawn([&]() -> asio::awaitable<void> { sent = co_await conn_->send(big); });
  runtime_.spawn([&]() -> asio::awaitable<void> { read = co_await conn_->recv(buffer); });
  // One millisecond short of the limit, then the last one: the send must give up at exactly 5000
  // ms.
  runtime_.advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(sent);
  runtime_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(sent);
  ASSERT_FALSE(*sent);
  EXPECT_EQ(sent->error().io_kind(), IoKind::TimedOut);
  ASSERT_TRUE(read);  // the waiting read ends with the connection
  EXPECT_EQ(read->error().io_kind(), IoKind::NotConnected);
  expect_closed_for_good();
}

// Over the machine's own loopback: open, one frame each way, and the bare IPv6 text refused.
TEST(TurnTcpConnLoopback, OpensAndCarriesFrames) {
  test::DrivenRunTime runtime;
  // Port 0 lets the system choose a free one, which is read back for the address to open.
  asio::ip::tcp::acceptor acceptor(runtime.context(), {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  net::SystemNet network;
  auto conn = runtime.run(TurnTcpConn::open(network, "127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(conn) << conn.error().cause();
  auto accepted = runtime.run(acceptor.async_accept(asio::use_awaitable));
  EXPECT_EQ((*conn)->remote_addr()->port, port);

  // Four bytes of header and two of data: send reports 6, and 8 arrive with the padding. The same
  // 8 bytes are sent back, and recv gives 6 again.
  const Bytes message{0x40, 0x00, 0x00, 0x02, 0xCA, 0xFE};
  ASSERT_EQ(runtime.run((*conn)->send(message)).value(), 6u);
  Bytes wire(8);
  runtime.run(asio::async_read(accepted, asio::buffer(wire), asio::use_awaitable));
  EXPECT_EQ(wire, (Bytes{0x40, 0x00, 0x00, 0x02, 0xCA, 0xFE, 0, 0}));
  runtime.run(asio::async_write(accepted, asio::buffer(wire), asio::use_awaitable));
  Bytes buffer(16);
  EXPECT_EQ(runtime.run((*conn)->recv(buffer)).value(), 6u);

  // Without brackets it is unclear where the IPv6 address ends and the port begins, so the text is
  // refused as invalid input.
  const auto bare = runtime.run(TurnTcpConn::open(network, "::1:" + std::to_string(port)));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().io_kind(), IoKind::InvalidInput);
}

}  // namespace
}  // namespace zb::ice
