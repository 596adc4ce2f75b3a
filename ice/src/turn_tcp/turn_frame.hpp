#pragma once

// TURN messages on a byte stream: STUN messages and ChannelData messages one after another,
// told apart by the top two bits of their first byte. A ChannelData message is followed by zero
// bytes up to the next multiple of 4.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include "net/net_error.hpp"
#include "net/tcp_stream.hpp"

namespace zb::ice {

inline constexpr std::size_t kTurnFrameHeaderSize = 4;

// Bits 7-6 of a frame's first byte: 00 a STUN message, 01 ChannelData, anything else invalid.
inline bool is_stun_frame(std::uint8_t first) { return (first >> 6) == 0; }
inline bool is_channel_data_frame(std::uint8_t first) { return (first >> 6) == 1; }

// The zero bytes that follow a ChannelData message of `length` bytes on a stream.
inline std::size_t channel_data_padding(std::size_t length) { return (4 - length % 4) % 4; }

// Reads one whole frame into `buffer` (header included, padding dropped); its length. Fails with
// "Invalid TURN frame" for a header of another kind, "TURN frame exceeds receive buffer" for a
// frame longer than `buffer`, and unexpected end of stream when the stream ends inside a frame.
boost::asio::awaitable<net::NetResult<std::size_t>> read_turn_frame(net::TcpStream& stream,
                                                                    std::span<std::uint8_t> buffer);

// Writes `bytes` and, for a ChannelData message, its padding. A write that takes no byte fails
// with write zero.
boost::asio::awaitable<net::NetResult<void>> write_turn_frame(net::TcpStream& stream,
                                                              std::span<const std::uint8_t> bytes);

}  // namespace zb::ice
