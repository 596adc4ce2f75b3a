#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zb::fuzz {

// The binding and clock under which relay replies are read: both binding hashes are 32 zero
// bytes, and the reader's clock stands at this time.
inline constexpr std::int64_t kRelayReaderNowMs = 1'750'000'000'000;

// Feeds one input to the readers of the link relay and of the link handshake: as a relay reply
// (for both roles and several starting numbers), as each of the three handshake messages and as
// a transport message of a fixed, fully deterministic link. Checks that an accepted reply keeps
// the relay's promises and that only the genuine authenticated messages are accepted. Returns
// a description of the first violation.
std::optional<std::string> check_relay_input(const std::uint8_t* data, std::size_t size);

// The genuine inputs of that fixed link, the starting points for mutation: the three handshake
// messages and one transport message, in that order (empty when the link cannot be built).
std::vector<std::vector<std::uint8_t>> relay_link_messages();

}  // namespace zb::fuzz
