#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zb::fuzz {

// Feeds one input to the ICE library's readers of peer and configuration input: as a candidate
// attribute, as a server URL, as a STUN message and as a datagram reaching an agent's candidate
// (check_inbound_datagram). Checks that an accepted candidate is written back as text that
// reads to an equal candidate with the same foundation, priority and component (unless its
// related address is empty, whose text cannot be read back), that an accepted URL's display
// text parses to the same URL, that an accepted STUN message encodes back to the input, and
// that no reader answers an invalid input with a value. Returns a description of the first
// violation.
std::optional<std::string> check_ice_input(const std::uint8_t* data, std::size_t size);

}  // namespace zb::fuzz
