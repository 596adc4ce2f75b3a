#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zb::fuzz {

// Feeds one input to the DNS message reader of the multicast DNS connection. Checks that an
// accepted message has only names of at most 255 bytes on the wire with labels of at most 63,
// and that writing it again gives a message that reads back to the same questions and answers.
// Returns a description of the first violation.
std::optional<std::string> check_mdns_input(const std::uint8_t* data, std::size_t size);

}  // namespace zb::fuzz
