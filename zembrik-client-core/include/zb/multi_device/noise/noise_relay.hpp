#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zb/base/error.hpp"
#include "zb/device_trust/bytes.hpp"
#include "zb/wire/records/device_links.hpp"

// The checks that every reply of the server's link relay passes before any of its frames
// reaches the linking flow. Each role numbers its own frames 1, 2, 3, ...; a reply repeats the
// link's binding and lists the other role's frames after the number the reader already took.

namespace zb::multi_device {

enum class RelayRole { issuer, target };

// "issuer" or "target", as the relay writes them.
std::string_view relay_role_text(RelayRole role);

struct RelayPeerFrame {
  std::uint16_t sequence = 0;
  std::vector<std::uint8_t> data;  // 1 to 65,536 bytes

  friend bool operator==(const RelayPeerFrame&, const RelayPeerFrame&) = default;
};

struct RelayPeerFrames {
  std::vector<RelayPeerFrame> frames;  // ascending, without gaps
  std::int64_t expires_at_ms = 0;
};

// Checks protocol version, binding hashes, expiry (in (now, now + 121 s]) and that the frames
// are the peer's, numbered on from `after_sequence`; a reply is refused whole at its first
// bad entry.
Result<RelayPeerFrames> check_relay_response(const wire::NoiseRelayResponse& response,
                                             RelayRole reader, std::uint16_t after_sequence,
                                             const device_trust::Digest32& capability_hash,
                                             const device_trust::Digest32& origin_hash,
                                             std::int64_t now_ms);

}  // namespace zb::multi_device
