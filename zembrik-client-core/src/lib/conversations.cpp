/*
 * Stores conversations with their titles, peers and member lists in the local database and answers
 * questions about them. The two writers that touch several tables open one connection and run in
 * an immediate transaction, while the single-statement operations prepare their statement on a
 * connection of their own. A direct conversation should point at a device outside the local
 * account, so both writers read the account's own devices first and filter the candidates against
 * them. upsert_conversation overwrites the kind and title of a known conversation;
 * create_group_conversation keeps them and mends just the peer. Both then replace the member list
 * as a whole.
 */
#include "zb/store/conversations.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <vector>

#include "own_account_devices.hpp"
#include "run_statement.hpp"
#include "statement_on_connection.hpp"
#include "zb/base/unicode_whitespace.hpp"

namespace zb::store {
namespace {

using detail::run_statement;

constexpr std::string_view kTitleBounds = "conversation title must contain 1..=128 bytes";

// On conflict the stored created_at_ms stays, and a NULL peer keeps the stored one, so an update
// that knows no peer does not erase one learned earlier.
constexpr std::string_view kUpsertConversation =
    "INSERT INTO local_conversations(conversation_id, kind, title, peer_device_id,\n"
    "    created_at_ms)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT(conversation_id) DO UPDATE SET\n"
    "    kind = excluded.kind,\n"
    "    title = excluded.title,\n"
    "    peer_device_id = COALESCE(excluded.peer_device_id, peer_device_id)";

// An existing row stays untouched, title included. The parameters ?1 to ?5 must mean the same as
// in kUpsertConversation, because write_conversation binds both.
constexpr std::string_view kInsertMissingConversation =
    "INSERT OR IGNORE INTO local_conversations(conversation_id, kind, title, peer_device_id,\n"
    "    created_at_ms)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)";

constexpr std::string_view kOwnDevices = "SELECT device_id FROM " ZB_OWN_ACCOUNT_DEVICES;

// A direct conversation learned before its peer was known, or stored with a device of this
// account as peer, takes the peer that discovery found.
constexpr std::string_view kMendPeer =
    "UPDATE local_conversations SET peer_device_id = ?2\n"
    "WHERE conversation_id = ?1 AND kind = 'direct'\n"
    "  AND (peer_device_id IS NULL OR peer_device_id IN " ZB_OWN_ACCOUNT_DEVICES ")";

constexpr std::string_view kDeleteMembers =
    "DELETE FROM local_conversation_members WHERE conversation_id = ?1";

constexpr std::string_view kInsertMember =
    "INSERT INTO local_conversation_members(conversation_id, device_id)\n"
    "VALUES (?1, ?2)";

// RETURNING yields a row even if the new title equals the old one, so no row means that the
// conversation is missing.
constexpr std::string_view kRename =
    "UPDATE local_conversations SET title = ?2 WHERE conversation_id = ?1\n"
    "RETURNING conversation_id";

constexpr std::string_view kMembers =
    "SELECT device_id FROM local_conversation_members\n"
    "WHERE conversation_id = ?1 ORDER BY device_id";

// The old peer in the WHERE clause makes this a compare-and-set: a group, or a conversation whose
// peer has changed meanwhile, is left as it is.
constexpr std::string_view kReplacePeer =
    "UPDATE local_conversations SET peer_device_id = ?3\n"
    "WHERE conversation_id = ?1 AND kind = 'direct' AND peer_device_id = ?2";

constexpr std::string_view kKind =
    "SELECT kind FROM local_conversations WHERE conversation_id = ?1";

constexpr std::string_view kPeer =
    "SELECT peer_device_id FROM local_conversations\n"
    "WHERE conversation_id = ?1";

// The scalar subqueries give NULL when there is no name, so a nameless member still has its row.
// If several direct conversations share the peer, the oldest gives the title and the id breaks
// ties, which keeps the choice stable.
constexpr std::string_view kMemberNames =
    "SELECT m.device_id,\n"
    "    (SELECT c.title FROM local_conversations c\n"
    "     WHERE c.kind = 'direct' AND c.peer_device_id = m.device_id\n"
    "     ORDER BY c.created_at_ms, c.conversation_id LIMIT 1),\n"
    "    (SELECT d.name FROM local_account_devices d WHERE d.device_id = m.device_id)\n"
    "FROM local_conversation_members m\n"
    "WHERE m.conversation_id = ?1 ORDER BY m.device_id";

std::string_view kind_text(wire::ConversationKind kind) {
  return kind == wire::ConversationKind::group ? "group" : "direct";
}

// An id beginning 3f2a91c0 gives a group a title of 13 + 8 = 21 bytes in UTF-8 and a direct chat
// one of 7 + 8 = 15, well within the title limit, so create_group_conversation stores it
// unchecked.
std::string default_title(const wire::Conversation& conversation) {
  const std::string prefix = conversation.id.to_string().substr(0, 8);
  return (conversation.kind == wire::ConversationKind::group ? "Группа " : "Чат ") + prefix;
}

// A bound peer: its id text, or NULL when absent.
Status bind_peer(sqlite::Statement& statement, int index, const std::optional<Uuid>& peer) {
  return peer ? statement.bind(index, *peer) : statement.bind_null(index);
}

Status write_conversation(sqlite::Connection& connection, std::string_view sql,
                          const wire::Conversation& conversation, std::string_view title,
                          const std::optional<Uuid>& peer) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(conversation.id, kind_text(conversation.kind), title);
      !bound) {
    return bound;
  }
  if (auto bound = bind_peer(*statement, 4, peer); !bound) return bound;
  if (auto bound = statement->bind(5, conversation.created_at.unix_ms()); !bound) return bound;
  return statement->run();
}

// A device listed twice breaks the primary key and fails the caller's transaction.
Status replace_members(sqlite::Connection& connection, const wire::Conversation& conversation) {
  // The old rows go first, since a member that stays would otherwise collide with its own row on
  // insert. This needs the caller's transaction: without one, a failed insert would leave a
  // shortened list behind.
  if (auto deleted = run_statement(connection, kDeleteMembers, conversation.id); !deleted) {
    return deleted;
  }
  for (const Uuid& member : conversation.member_device_ids) {
    if (auto inserted = run_statement(connection, kInsertMember, conversation.id, member);
        !inserted) {
      return inserted;
    }
  }
  return {};
}

// This device and the other devices of its account that the store knows; empty without a
// local account.
Result<std::set<Uuid>> own_account_devices(sqlite::Connection& connection) {
  auto statement = connection.prepare(kOwnDevices);
  if (!statement) return std::unexpected(statement.error());
  std::set<Uuid> own;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return own;
    auto device = statement->uuid(0);
    if (!device) return std::unexpected(device.error());
    own.insert(*device);
  }
}

// The first of `candidates` that is not a device of this device's own account (`own`): the
// other end of a direct conversation. None without a local account (`own` empty).
std::optional<Uuid> direct_peer(const std::set<Uuid>& own, std::span<const Uuid> candidates) {
  // With no own ids to compare, the first candidate would pass as the other end even if it were
  // this device.
  if (own.empty()) return std::nullopt;
  const auto other = std::ranges::find_if(candidates, [&](const Uuid& id) { return !own.contains(id); });
  return other == candidates.end() ? std::nullopt : std::optional<Uuid>(*other);
}

// The peer a direct conversation is stored with: the named device unless it belongs to this
// device's own account, then the other account's first listed member (none when there is no
// other account). Without a local account the named device stands.
std::optional<Uuid> named_direct_peer(const std::set<Uuid>& own,
                                      const wire::Conversation& conversation, const Uuid& named) {
  if (own.empty()) return named;
  // The named device goes first, so it wins when it is foreign. With own = {A, B}, named = B and
  // members A, B, C the candidates are B, A, B, C and the result is C; with members A, B there is
  // none.
  std::vector<Uuid> candidates{named};
  candidates.insert(candidates.end(), conversation.member_device_ids.begin(),
                    conversation.member_device_ids.end());
  return direct_peer(own, candidates);
}

}  // namespace

Status upsert_conversation(const LocalStore& store, const wire::Conversation& conversation,
                           std::string_view title, const std::optional<Uuid>& peer) {
  // The title is checked but stored as given, with any spaces around it, unlike in
  // rename_conversation. The limit counts bytes, so 128 of them hold 64 two-byte Cyrillic letters.
  if (title.size() > kMaxConversationTitleBytes || is_unicode_whitespace_only(title)) {
    return fail(std::string(kTitleBounds));
  }
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  // Immediate mode takes SQLite's write lock at the start, so no other connection can change the
  // account's devices or this conversation between the read below and the last insert.
  return sqlite::in_transaction(*connection, sqlite::TransactionKind::immediate, [&]() -> Status {
    // When no peer is named, or named_direct_peer finds none, NULL is bound and the upsert keeps
    // the stored peer. A peer given for a group passes through unchanged.
    std::optional<Uuid> other_end = peer;
    if (peer && conversation.kind == wire::ConversationKind::direct) {
      auto own = own_account_devices(*connection);
      if (!own) return std::unexpected(own.error());
      other_end = named_direct_peer(*own, conversation, *peer);
    }
    if (auto written = write_conversation(*connection, kUpsertConversation, conversation, title,
                                          other_end);
        !written) {
      return written;
    }
    return replace_members(*connection, conversation);
  });
}

// Direct conversations are taken too, and the call may be repeated: for a known id the insert is
// ignored, the title and kind stay, and the peer and members are brought up to date.
Status create_group_conversation(const LocalStore& store,
                                 const wire::Conversation& conversation) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return sqlite::in_transaction(*connection, sqlite::TransactionKind::immediate, [&]() -> Status {
    std::optional<Uuid> peer;
    if (conversation.kind == wire::ConversationKind::direct) {
      auto own = own_account_devices(*connection);
      if (!own) return std::unexpected(own.error());
      peer = direct_peer(*own, conversation.member_device_ids);
    }
    if (auto written = write_conversation(*connection, kInsertMissingConversation, conversation,
                                          default_title(conversation), peer);
        !written) {
      return written;
    }
    // This changes nothing in a row inserted just now, whose peer is already foreign; it serves
    // rows that were there before. A stored peer from another account is kept even if the one
    // found here differs.
    if (peer) {
      if (auto mended = run_statement(*connection, kMendPeer, conversation.id, *peer); !mended) {
        return mended;
      }
    }
    return replace_members(*connection, conversation);
  });
}

Status rename_conversation(const LocalStore& store, const Uuid& conversation_id,
                           std::string_view title) {
  // Trimming comes before the length check, so 126 bytes of title with two spaces at each end, 130
  // in all, pass and are stored as 126.
  const std::string_view trimmed = trim_unicode_whitespace(title);
  if (trimmed.empty() || trimmed.size() > kMaxConversationTitleBytes) {
    return fail(std::string(kTitleBounds));
  }
  auto op = detail::prepare_on_own_connection(store, kRename);
  if (!op) return std::unexpected(op.error());
  if (auto bound = op->statement.bind_all(conversation_id, trimmed); !bound) return bound;
  auto renamed = op->statement.step();
  if (!renamed) return std::unexpected(renamed.error());
  if (!*renamed) return fail("conversation does not exist");
  // The step above stopped at the returned row. SQLite ends an autocommit write when its statement
  // finishes or is reset, so the outcome of this last call belongs to the rename and is passed on.
  return op->statement.run();
}

Result<std::vector<ConversationSummary>> list_conversations_for_startup(const LocalStore& store) {
  return list_conversations(store, kMaxConversationListLimit);
}

Result<std::vector<Uuid>> list_conversation_members(const LocalStore& store,
                                                    const Uuid& conversation_id) {
  auto op = detail::prepare_on_own_connection(store, kMembers);
  if (!op) return std::unexpected(op.error());
  if (auto bound = op->statement.bind_all(conversation_id); !bound) {
    return std::unexpected(bound.error());
  }
  // An unknown conversation and one without members both give an empty list, while a single
  // unreadable id fails the whole call.
  std::vector<Uuid> members;
  for (;;) {
    auto row = op->statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return members;
    auto text = op->statement.text(0);
    if (!text) return std::unexpected(text.error());
    auto member = Uuid::parse(*text);
    if (!member) return fail("invalid group member device id");
    members.push_back(*member);
  }
}

Result<std::optional<Uuid>> conversation_peer_device(const LocalStore& store,
                                                     const Uuid& conversation_id) {
  auto op = detail::prepare_on_own_connection(store, kPeer);
  if (!op) return std::unexpected(op.error());
  if (auto bound = op->statement.bind_all(conversation_id); !bound) {
    return std::unexpected(bound.error());
  }
  auto peer = detail::read_first_row(
      op->statement, [](sqlite::Statement& row) { return row.optional_text(0); });
  if (!peer) return std::unexpected(peer.error());
  // No row and a NULL column both mean that no peer is known.
  const std::optional<std::string> text = peer->value_or(std::optional<std::string>());
  if (!text) return std::optional<Uuid>();
  auto id = Uuid::parse(*text);
  if (!id) return fail("invalid peer device id");
  return std::optional<Uuid>(*id);
}

Result<std::optional<wire::ConversationKind>> conversation_kind(const LocalStore& store,
                                                                const Uuid& conversation_id) {
  auto op = detail::prepare_on_own_connection(store, kKind);
  if (!op) return std::unexpected(op.error());
  if (auto bound = op->statement.bind_all(conversation_id); !bound) {
    return std::unexpected(bound.error());
  }
  // No row gives an empty optional. Text other than "group" reads as direct, the mirror of
  // kind_text.
  return detail::read_first_row(op->statement, [](sqlite::Statement& row) {
    auto kind = row.text(0);
    if (!kind) return Result<wire::ConversationKind>(std::unexpected(kind.error()));
    return Result<wire::ConversationKind>(*kind == "group" ? wire::ConversationKind::group
                                                           : wire::ConversationKind::direct);
  });
}

// The number of changed rows is not looked at, so the caller is not told whether `from` was still
// the peer.
Status replace_direct_peer(const LocalStore& store, const Uuid& conversation_id, const Uuid& from,
                           const Uuid& to) {
  auto op = detail::prepare_on_own_connection(store, kReplacePeer);
  if (!op) return std::unexpected(op.error());
  if (auto bound = op->statement.bind_all(conversation_id, from, to); !bound) return bound;
  return op->statement.run();
}

Result<ConversationMembers> list_member_names(const LocalStore& store,
                                              const Uuid& conversation_id) {
  ConversationMembers out;
  auto kind = conversation_kind(store, conversation_id);
  if (!kind) return std::unexpected(kind.error());
  // An empty optional compares unequal to a kind, so an unknown conversation yields group = false
  // instead of an error.
  out.group = *kind == wire::ConversationKind::group;
  auto op = detail::prepare_on_own_connection(store, kMemberNames);
  if (!op) return std::unexpected(op.error());
  if (auto bound = op->statement.bind_all(conversation_id); !bound) {
    return std::unexpected(bound.error());
  }
  for (;;) {
    auto row = op->statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto text = op->statement.text(0);
    if (!text) return std::unexpected(text.error());
    auto member = Uuid::parse(*text);
    if (!member) return fail("invalid group member device id");
    auto contact = op->statement.optional_text(1);
    if (!contact) return std::unexpected(contact.error());
    auto own = op->statement.optional_text(2);
    if (!own) return std::unexpected(own.error());
    out.members.push_back({*member, std::move(*contact), std::move(*own)});
  }
}

}  // namespace zb::store
