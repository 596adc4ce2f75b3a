#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zb::fuzz {

// Feeds one input to the TURN paths that read what a server sends: as a byte stream into a
// TurnTcpConn, read frame after frame until it fails, and as one datagram into the TURN client's
// reader. Checks that every frame handed up has the length its header gives, fits the buffer and
// is of a valid kind, and that the connection is closed after the read that failed. Returns a
// description of the first violation.
std::optional<std::string> check_turn_input(const std::uint8_t* data, std::size_t size);

}  // namespace zb::fuzz
