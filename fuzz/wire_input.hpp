#pragma once

#include <cstddef>
#include <cstdint>

namespace zb::fuzz {

// Feeds one input to every reader the tool catalogue knows and checks the round-trip
// properties; aborts on a violated property so that a fuzzer records the input.
void check_wire_input(const std::uint8_t* data, std::size_t size);

}  // namespace zb::fuzz
