#pragma once

// Conversations: a kind, member devices and a creation time, and the delivery roster that
// says whom a conversation's content is encrypted for.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database.hpp"
#include "endpoint_support.hpp"
#include "zb/base/uuid.hpp"
#include "zb/wire/records/delivery.hpp"

namespace zb::devserver {

struct ConversationRow {
  Uuid conversation_id;
  std::string kind;  // "direct" or "group"
  std::optional<std::string> title;
  std::int64_t created_at_ms = 0;
  std::vector<Uuid> member_device_ids;  // in the order they were added
};

Result<std::optional<ConversationRow>> find_conversation(Database& db, const Uuid& conversation_id);
// The conversation when `device_id` is one of its members; 404 for an unknown conversation,
// 403 for a device outside it.
Checked<ConversationRow> member_conversation(Database& db, const Uuid& conversation_id,
                                             const Uuid& device_id);
// The conversations that `device_id` is a member of, oldest first.
Result<std::vector<ConversationRow>> device_conversations(Database& db, const Uuid& device_id);
// Whether the two devices are members of one conversation.
Result<bool> devices_share_conversation(Database& db, const Uuid& a, const Uuid& b);
// The devices of the account that are not revoked and have published their keys, oldest first.
Result<std::vector<Uuid>> devices_with_keys(Database& db, const Uuid& account_id);
// Adds `device_id` at the end of the members of every conversation in which a device of its
// account `account_id` takes part; run inside the caller's transaction.
Status join_account_conversations(Database& db, const Uuid& device_id, const Uuid& account_id);
// Stores a new conversation with its members; run inside the caller's transaction.
Status insert_conversation(Database& db, const ConversationRow& conversation,
                           const Uuid& created_by);

// The conversation's delivery roster as it stands: every account owning a member device, in
// the order of its first member, with its trust-chain head, and its active member devices
// with the device bundles they uploaded. Revoked devices are left out. 409 when an account
// has no trust chain yet, or a member device is not usable (not admitted by its chain, or
// without an uploaded bundle).
Checked<wire::DeliveryRoster> delivery_roster(Database& db, const ConversationRow& conversation);

// The roster's boundaries in the form that events carry.
std::vector<wire::V2EventRoster> roster_boundaries(const wire::DeliveryRoster& roster);

}  // namespace zb::devserver
