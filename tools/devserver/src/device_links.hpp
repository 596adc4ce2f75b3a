#pragma once

// Device links: created by a trusted device (the issuer) for a new device (the target) that
// holds the link code. The server keeps only the capability's hash and the origin hash that
// the link is bound to.

#include <cstdint>
#include <optional>
#include <string>

#include "database.hpp"
#include "zb/base/uuid.hpp"
#include "zb/device_trust/bytes.hpp"
#include "zb/wire/conventions.hpp"

namespace zb::devserver {

// The client accepts a link expiry at most 121 seconds ahead of its clock, and asks for 120.
inline constexpr std::int64_t kMaxLinkLifetimeMs = 120 * 1000;

struct DeviceLinkRow {
  Uuid link_id;
  Uuid account_id;
  Uuid issuer_device_id;
  device_trust::Digest32 capability_hash{};
  device_trust::Digest32 origin_hash{};
  wire::LinkState state = wire::LinkState::pending;
  std::int64_t created_at_ms = 0;
  std::int64_t expires_at_ms = 0;
  std::string target_name;
  std::string target_platform;
  std::optional<Uuid> target_device_id;
  std::optional<std::string> target_bundle;
  std::optional<std::string> transcript_hash;
  std::optional<std::string> target_pop;
};

// Stores a new link in `row.state` with no target yet.
Status create_device_link(Database& db, const DeviceLinkRow& row);
Result<std::optional<DeviceLinkRow>> find_device_link(Database& db, const Uuid& link_id);

// The state that readers see: a link whose time is over reads as expired, unless it was
// consumed or cancelled before.
wire::LinkState visible_state(const DeviceLinkRow& link, std::int64_t now_ms);

}  // namespace zb::devserver
