#pragma once

// Accounts, their devices and the one-time invitations that create accounts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database.hpp"
#include "zb/base/uuid.hpp"
#include "zb/wire/conventions.hpp"

namespace zb::devserver {

// The longest device name and platform the server keeps, in bytes; the client cleans both to
// at most 80 and 32 characters before it sends them.
inline constexpr std::size_t kMaxLabelBytes = 512;

struct DeviceRow {
  Uuid device_id;
  Uuid account_id;
  std::string name;
  std::string platform;
  wire::DeviceState state = wire::DeviceState::incomplete;
  std::int64_t added_at_ms = 0;
  std::optional<std::int64_t> last_seen_at_ms;
};

// Adds an unused invitation; false when one with this text exists already.
Result<bool> add_invitation(Database& db, std::string_view token, std::int64_t now_ms);
// Adds the invitation unless it exists already, used or not.
Status keep_invitation(Database& db, std::string_view token, std::int64_t now_ms);
// Marks the invitation used by `account_id`; false when it is unknown or was used before.
Result<bool> use_invitation(Database& db, std::string_view token, const Uuid& account_id,
                            std::int64_t now_ms);

Status create_account(Database& db, const Uuid& account_id, std::string_view display_name,
                      std::int64_t now_ms);
Result<bool> account_exists(Database& db, const Uuid& account_id);

// A device of the account, "incomplete" until a verified transition admits it.
// `activation_key` is the key that an activation sent, when the device came from one.
Status create_device(Database& db, const Uuid& device_id, const Uuid& account_id,
                     std::optional<Bytes> activation_key, std::int64_t now_ms);
Result<std::optional<DeviceRow>> find_device(Database& db, const Uuid& device_id);
// The account's devices in the order they were added.
Result<std::vector<DeviceRow>> account_devices(Database& db, const Uuid& account_id);

// The device was seen now (it authenticated a request).
Status touch_device(Database& db, const Uuid& device_id, std::int64_t now_ms);
Status set_device_label(Database& db, const Uuid& device_id, std::string_view name,
                        std::string_view platform);
// The state and identity keys that the verified trust chain gives the device.
Status set_device_identity(Database& db, const Uuid& device_id, wire::DeviceState state,
                           Blob signing_key, Blob olm_key);

}  // namespace zb::devserver
