#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zb::fuzz {

// Feeds one input to every reader the tool catalogue knows and checks the round-trip
// property: what a reader accepted and its writer wrote reads back and writes the same bytes.
// Returns a description of the first violation.
std::optional<std::string> check_wire_input(const std::uint8_t* data, std::size_t size);

}  // namespace zb::fuzz
