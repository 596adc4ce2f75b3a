#pragma once

// The device's own view of its conversations: kind, title, peer device and members, the
// conversation list with previews and unread counts, and the read mark.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/store/local_store.hpp"
#include "zb/wire/records/sync.hpp"

namespace zb::store {

inline constexpr std::size_t kMaxConversationTitleBytes = 128;
inline constexpr std::uint32_t kMaxConversationListLimit = 200;
inline constexpr std::string_view kEmptyConversationPreview = "Новый диалог";

// One row of the conversation list.
struct ConversationSummary {
  Uuid conversation_id;
  std::string title;
  std::string preview;
  std::uint64_t latest_sequence = 0;
  std::int64_t last_activity_ms = 0;  // the newest queued item's, event's or creation time
  std::uint32_t unread_count = 0;

  friend bool operator==(const ConversationSummary&, const ConversationSummary&) = default;
};

// Stores the conversation with `title` (at most 128 bytes, not blank; kept untrimmed) and
// replaces its members, in one immediate transaction. An existing conversation keeps its
// creation time, last sequence and, when `peer` is absent, its peer. A direct conversation's
// peer is never a device of this device's own account: a `peer` of it gives way to the first
// listed member of the other account.
Status upsert_conversation(const LocalStore& store, const wire::Conversation& conversation,
                           std::string_view title, const std::optional<Uuid>& peer);

// Inserts the conversation when it is missing, with the default title ("Группа " or "Чат "
// and the first 8 characters of its id) and, for a direct one, the first member that is not a
// device of this device's own account as peer (an existing direct conversation takes it when
// it has no peer or one of its own account); then replaces its members. All in one immediate
// transaction.
Status create_group_conversation(const LocalStore& store, const wire::Conversation& conversation);

// Stores the title trimmed of white space (then 1..=128 bytes); "conversation does not exist"
// for an unknown id.
Status rename_conversation(const LocalStore& store, const Uuid& conversation_id,
                           std::string_view title);

// Newest activity first, at most `limit` rows (clamped to 1..=200).
Result<std::vector<ConversationSummary>> list_conversations(const LocalStore& store,
                                                            std::uint32_t limit);
Result<std::vector<ConversationSummary>> list_conversations_for_startup(const LocalStore& store);

// The member devices in id order; empty for an unknown conversation.
Result<std::vector<Uuid>> list_conversation_members(const LocalStore& store,
                                                    const Uuid& conversation_id);
Result<std::optional<Uuid>> conversation_peer_device(const LocalStore& store,
                                                     const Uuid& conversation_id);
// Moves a direct conversation's peer from `from` to `to`; nothing changes when its peer is no
// longer `from`.
Status replace_direct_peer(const LocalStore& store, const Uuid& conversation_id, const Uuid& from,
                           const Uuid& to);

// The stored kind; absent for an unknown conversation.
Result<std::optional<wire::ConversationKind>> conversation_kind(const LocalStore& store,
                                                                const Uuid& conversation_id);

// A member device of a conversation with the names this store has for it: the title of the
// oldest direct chat with that device, and its name in this account's device list.
struct MemberName {
  Uuid device_id;
  std::optional<std::string> contact_title;
  std::optional<std::string> own_device_name;

  friend bool operator==(const MemberName&, const MemberName&) = default;
};

// Whether the conversation is a group, and its members in id order with their names; not a
// group and no members for an unknown conversation.
struct ConversationMembers {
  bool group = false;
  std::vector<MemberName> members;

  friend bool operator==(const ConversationMembers&, const ConversationMembers&) = default;
};
Result<ConversationMembers> list_member_names(const LocalStore& store,
                                              const Uuid& conversation_id);

// Raises the read mark to the named cached event of the conversation (never lowers it) and
// recounts the unread messages above the mark. True when the mark rose or the count changed;
// false, with nothing changed, when the event is not cached in that conversation.
Result<bool> mark_conversation_read(const LocalStore& store, const Uuid& conversation_id,
                                    const Uuid& client_event_id, std::int64_t now_ms);

}  // namespace zb::store
