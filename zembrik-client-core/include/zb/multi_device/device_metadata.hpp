#pragma once

// The server's descriptive device list held against the verified roster, the cleaning of the
// free-text labels that other devices send, and the reading of stored device rows.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/crypto/roster/verified_roster.hpp"
#include "zb/store/sqlite.hpp"
#include "zb/wire/records/devices.hpp"

namespace zb::multi_device {

inline constexpr std::size_t kDeviceNameLimit = 80;
inline constexpr std::size_t kDevicePlatformLimit = 40;
// The platform this client reports about itself, and its limit.
inline constexpr std::string_view kOwnPlatform = "linux";
inline constexpr std::size_t kOwnPlatformLimit = 32;
inline constexpr std::string_view kUnknownDevice = "Unknown device";

// Every listed device must agree with the roster (an unknown one may only be incomplete, a
// known one has the roster's state or is blocked while active) and every roster device must
// be listed, exactly once.
Status bind_device_metadata(const crypto::VerifiedRoster& roster,
                            std::span<const wire::AccountDevice> devices);

// Drops control, bidirectional-formatting and zero-width characters, collapses white space to
// single spaces, keeps at most `max_chars` scalar values; an empty result is "Unknown device".
// Each malformed UTF-8 unit becomes one U+FFFD, as in `decode_utf8_lossy`.
std::string normalize_device_label(std::string_view text, std::size_t max_chars);
wire::AccountDevice normalize_account_device(wire::AccountDevice device);

// One row of the device query: device_id, name, platform, state, added_at_ms,
// last_seen_at_ms (nullable), is_current.
Result<wire::AccountDevice> read_stored_account_device_row(const store::sqlite::Statement& row);

// A state inside the stored snapshot, given as its JSON text: a string naming it or an object
// with that one member.
Result<crypto::DeviceState> parse_device_state(std::string_view json);

}  // namespace zb::multi_device
