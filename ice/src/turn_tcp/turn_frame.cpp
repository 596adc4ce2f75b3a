/*
 * Cuts a byte stream into TURN messages and writes them back out. Reading takes the 4-byte header
 * first, works out the whole length from it, then reads the rest through the same exact-read loop;
 * writing sends the message and then its padding. Nothing here locks or resynchronises, so callers
 * must allow one reader and one writer at a time and give up on the stream after a failure.
 */
#include "turn_tcp/turn_frame.hpp"

#include <algorithm>
#include <array>

namespace zb::ice {

namespace asio = boost::asio;
using net::IoKind;
using net::NetResult;

namespace {

asio::awaitable<NetResult<void>> read_exact(net::TcpStream& stream, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto read = co_await stream.read_some(out);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // `out` is not empty here, so zero bytes means the stream has ended, even when it ends neatly
    // between two frames.
    if (*read == 0) co_return net::io_failure(IoKind::UnexpectedEof, "unexpected end of stream");
    out = out.subspan(*read);
  }
  co_return NetResult<void>{};
}

asio::awaitable<NetResult<void>> write_all(net::TcpStream& stream,
                                           std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto written = co_await stream.write_some(bytes);
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (*written == 0) co_return net::io_failure(IoKind::WriteZero, "failed to write whole buffer");
    bytes = bytes.subspan(*written);
  }
  co_return NetResult<void>{};
}

constexpr std::array<std::uint8_t, 3> kZeros{};

}  // namespace

asio::awaitable<NetResult<std::size_t>> read_turn_frame(net::TcpStream& stream,
                                                        std::span<std::uint8_t> buffer) {
  std::array<std::uint8_t, kTurnFrameHeaderSize> header{};
  if (auto read = co_await read_exact(stream, header); !read) {
    co_return std::unexpected(std::move(read.error()));
  }
  // Big-endian length of what follows the header: a STUN header is 20 bytes, so 00 01 00 08 gives
  // 28, while ChannelData 40 00 00 05 gives 4 + 5 = 9.
  const std::size_t length = (std::size_t{header[2]} << 8) | header[3];
  std::size_t frame = 0;
  if (is_stun_frame(header[0])) {
    frame = 20 + length;
  } else if (is_channel_data_frame(header[0])) {
    frame = kTurnFrameHeaderSize + length;
  } else {
    co_return net::io_failure(IoKind::InvalidData, "Invalid TURN frame");
  }
  // Checked before the copy, which also covers a buffer shorter than the header, since a frame is
  // at least 4 bytes.
  if (frame > buffer.size()) {
    co_return net::io_failure(IoKind::InvalidData, "TURN frame exceeds receive buffer");
  }
  std::ranges::copy(header, buffer.begin());
  if (auto read = co_await read_exact(stream, buffer.subspan(kTurnFrameHeaderSize, frame - 4));
      !read) {
    co_return std::unexpected(std::move(read.error()));
  }
  if (is_channel_data_frame(header[0])) {
    std::array<std::uint8_t, 3> padding{};
    // Padding must be consumed or the next header would start inside it: a 9-byte frame takes 3
    // more bytes, yet 9 is returned.
    auto read = co_await read_exact(stream, std::span(padding).first(channel_data_padding(frame)));
    if (!read) co_return std::unexpected(std::move(read.error()));
  }
  co_return frame;
}

asio::awaitable<NetResult<void>> write_turn_frame(net::TcpStream& stream,
                                                  std::span<const std::uint8_t> bytes) {
  if (auto written = co_await write_all(stream, bytes); !written) co_return written;
  if (bytes.empty() || !is_channel_data_frame(bytes[0])) co_return NetResult<void>{};
  // A second write, so another writer let in between the two would break the framing.
  co_return co_await write_all(stream, std::span(kZeros).first(channel_data_padding(bytes.size())));
}

}  // namespace zb::ice
