#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zb::fuzz {

// Hands `datagram` twice, from one source address, to the inbound path of a fresh controlled
// agent with one local candidate; checks that the agent keeps its role and learns at most one
// remote candidate for that source. Returns a description of the first violation.
std::optional<std::string> check_inbound_datagram(std::span<const std::uint8_t> datagram);

// A binding request that the agent of check_inbound_datagram accepts, with USE-CANDIDATE when
// `nominate`: a seed for mutated inputs.
std::vector<std::uint8_t> accepted_inbound_request(bool nominate);

}  // namespace zb::fuzz
