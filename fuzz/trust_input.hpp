#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zb::fuzz {

// Feeds one input to every binary reader of the device-trust library and checks that what a
// reader accepts writes back to the same bytes. Returns a description of the first violation.
std::optional<std::string> check_trust_input(const std::uint8_t* data, std::size_t size);

// Feeds one input to the manual link code parser and checks that an accepted code is the
// canonical text of its fields up to case and dashes, and that those fields format and parse
// back to themselves.
std::optional<std::string> check_link_code_input(const std::uint8_t* data, std::size_t size);

}  // namespace zb::fuzz
