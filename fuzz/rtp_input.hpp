#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zb::fuzz {

// Feeds one input to the RTP and the RTCP parser. Checks that an accepted RTP packet's
// payload lies inside the input and that the packet writes back to bytes that parse to it
// again, and that an accepted RTCP compound writes back to a compound that parses to the same
// packets. Returns a description of the first violation.
std::optional<std::string> check_rtp_input(const std::uint8_t* data, std::size_t size);

}  // namespace zb::fuzz
