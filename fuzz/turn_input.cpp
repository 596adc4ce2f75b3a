/*
 * Drives the two readers of server data without a network: a TURN client gets the input as one
 * datagram, and a TCP connection over an in-memory stream gets it as a byte stream. The datagram
 * run examines no result and so shows only crashes and the like, while the stream run checks each
 * frame. Both use a virtual clock and a fixed seed.
 */
#include "turn_input.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <span>
#include <vector>

#include "net/memory_stream.hpp"
#include "turn/turn_client.hpp"
#include "turn_tcp/turn_frame.hpp"
#include "turn_tcp/turn_tcp_conn.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"

namespace zb::fuzz {
namespace {

namespace asio = boost::asio;

const ice::SocketAddr kClient{asio::ip::make_address("127.0.0.1"), 40000};
const ice::SocketAddr kServer{asio::ip::make_address("127.0.0.1"), 3478};

// The first byte of the input picks the read buffer's size, so that short buffers are tried.
std::optional<std::string> check_stream(std::span<const std::uint8_t> input) {
  // Static, so the clock and the generator live on across inputs and their state is not reset
  // between calls.
  static VirtualClock clock;
  static SeededRandom random(3);
  // Gives sizes from 1 to 96: a first byte of 200 leaves 8 and makes a buffer of 9 bytes. An empty
  // input uses 64.
  const std::size_t buffer_size = input.empty() ? 64 : 1 + input[0] % 96;
  const auto stream = input.empty() ? input : input.subspan(1);
  asio::io_context context;
  auto pair = ice::net::memory_stream_pair(kClient, kServer);
  auto conn = *ice::TurnTcpConn::prepare(pair.first, clock, random);
  std::optional<std::string> violation;
  // The coroutine holds references to the locals of this function, so context.run() below has to
  // finish before they go out of scope.
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        (void)co_await pair.second->write_some(stream);
        (void)pair.second->shutdown_send();
        std::vector<std::uint8_t> buffer(buffer_size);
        while (true) {
          const auto read = co_await conn->recv(buffer);
          if (!read) {
            if (!conn->is_closed()) violation = "a failed read left the connection open";
            co_return;
          }
          // This test comes before the header bytes are used, so that they are known to belong to
          // the frame just read.
          if (*read < ice::kTurnFrameHeaderSize || *read > buffer.size()) {
            violation = "a frame of an impossible length";
            co_return;
          }
          const std::size_t length = (std::size_t{buffer[2]} << 8) | buffer[3];
          const bool stun = ice::is_stun_frame(buffer[0]);
          if (!stun && !ice::is_channel_data_frame(buffer[0])) {
            violation = "a frame of an invalid kind was handed up";
            co_return;
          }
          // The header is 20 bytes for STUN and 4 for channel data: a length field of 8 means 28
          // or 12 bytes. Padding after channel data must not be counted.
          if (*read != (stun ? 20 : 4) + length) {
            violation = "a frame's length is not the one its header gives";
            co_return;
          }
        }
      },
      asio::detached);
  context.run();
  return violation;
}

void feed_datagram(std::span<const std::uint8_t> input) {
  static VirtualClock clock;
  static SeededRandom random(4);
  ice::TurnClientSettings settings;
  settings.turn_server = "127.0.0.1:3478";
  settings.clock = &clock;
  settings.random = &random;
  // Each input gets a new client, so nothing an earlier datagram did to a client carries over.
  ice::TurnClient client(std::move(settings), kServer, false);
  client.handle_datagram(input, kServer);
}

}  // namespace

std::optional<std::string> check_turn_input(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  feed_datagram(input);
  return check_stream(input);
}

}  // namespace zb::fuzz
