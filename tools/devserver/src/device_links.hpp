#pragma once

// Device links: created by a trusted device (the issuer) for a new device (the target) that
// holds the link code. The server keeps only the capability's hash and the origin hash that
// the link is bound to.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "accounts.hpp"
#include "database.hpp"
#include "endpoint_support.hpp"
#include "server_state.hpp"
#include "sessions.hpp"
#include "zb/base/uuid.hpp"
#include "zb/device_trust/bytes.hpp"
#include "zb/device_trust/link_objects.hpp"
#include "zb/wire/conventions.hpp"
#include "zb/wire/records/device_links.hpp"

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
  // Set by the approval: its idempotency key, the SHA-256 of its body, the hash and expiry of
  // the bootstrap credential it made, and the ADMIT it keeps pending (not committed).
  std::optional<Uuid> approval_key;
  Bytes approval_body_hash;
  Bytes bootstrap_hash;
  std::int64_t bootstrap_expires_at_ms = 0;
  Bytes pending_admit;
  Bytes pending_admit_signature;
};

// Stores a new link in `row.state` with no target yet.
Status create_device_link(Database& db, const DeviceLinkRow& row);
Result<std::optional<DeviceLinkRow>> find_device_link(Database& db, const Uuid& link_id);

// The new devices of the account's links that are claimed and neither consumed, cancelled nor
// expired, as incomplete devices with their claimed labels, in the order the links were made.
// The consume makes such a target a device of its own.
Result<std::vector<DeviceRow>> claimed_link_targets(Database& db, const Uuid& account_id,
                                                    std::int64_t now_ms);

// The state that readers see: a link whose time is over reads as expired, unless it was
// consumed or cancelled before.
wire::LinkState visible_state(const DeviceLinkRow& link, std::int64_t now_ms);

// What the issuer reads of a link; the words are never the server's.
wire::DeviceLinkSummary link_summary(const DeviceLinkRow& row, std::int64_t now_ms);

// A 32-byte member of a body; 400 naming the member when it does not decode.
Checked<device_trust::Digest32> digest_member(std::string_view name, std::string_view text);

// The link named by the "{link_id}" segment; 404 when there is none.
Checked<DeviceLinkRow> find_link(ServerState& state, const Request& request);

// The new device proves the link code's capability in "x-link-capability": it must hash to the
// link's capability hash (compared in constant time), else 401.
Checked<void> authenticate_link_target(const Request& request, const DeviceLinkRow& link);
// The issuer signs in as the device that created the link: 404 for another account, 403 for
// another device of the account.
Checked<Caller> authenticate_link_issuer(ServerState& state, const Request& request,
                                         const DeviceLinkRow& link);

// What a claim stored, read back; the claim checked all of it before storing it. 409 for a
// link that has no claim.
struct StoredClaim {
  device_trust::DeviceBundle bundle;
  device_trust::Digest32 transcript_hash{};
  device_trust::Signature64 target_pop{};
};
Checked<StoredClaim> stored_claim(const DeviceLinkRow& link);

// A fixed-size copy of the first N bytes (the rest zero when fewer).
template <std::size_t N>
std::array<std::uint8_t, N> fixed(const Bytes& bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), N), out.begin());
  return out;
}

// The new device's claim and the issuer's approval (link_approval.cpp), then its key setup,
// pending ADMIT and consume (link_completion.cpp).
void register_link_approval_routes(ServerState& state);
void register_link_completion_routes(ServerState& state);

}  // namespace zb::devserver
