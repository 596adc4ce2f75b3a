/*
 * Stores conversations in SQLite and derives from them the roster of devices that content is
 * encrypted for. A conversation and its ordered members are read by separate queries and joined
 * into one ConversationRow, which the membership check, the per-device listing and the roster
 * builder work from. Database failures travel up as errors, while a missing conversation is an
 * empty optional until a Checked function turns it into an HTTP refusal. Nothing here opens a
 * transaction, so a caller that needs several reads or writes to agree has to hold one.
 */
#include "conversations.hpp"

#include <algorithm>
#include <utility>

#include "accounts.hpp"
#include "trust_chains.hpp"

namespace zb::devserver {
namespace {

// The sort by position is what gives rosters their order. No members gives an empty vector, while
// one stored id that does not parse fails the whole read.
Result<std::vector<Uuid>> member_ids(Database& db, const Uuid& conversation_id) {
  auto rows = db.query(
      "SELECT device_id FROM conversation_members WHERE conversation_id = ?1 ORDER BY position;",
      conversation_id.to_string());
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<Uuid> members;
  while (true) {
    auto row = rows->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return members;
    auto id = Uuid::parse(rows->text(0));
    if (!id) return std::unexpected(std::move(id.error()));
    members.push_back(*id);
  }
}

Result<std::optional<Bytes>> uploaded_bundle(Database& db, const Uuid& device_id) {
  auto row = db.query("SELECT bundle FROM device_key_bundles WHERE device_id = ?1;",
                      device_id.to_string());
  if (!row) return std::unexpected(std::move(row.error()));
  auto found = row->step();
  if (!found) return std::unexpected(std::move(found.error()));
  // An empty optional means that no bundle was uploaded, which delivery_roster answers with a 409
  // rather than as a database failure.
  if (!*found) return std::optional<Bytes>();
  return std::optional<Bytes>(row->blob(0));
}

}  // namespace

Result<std::optional<ConversationRow>> find_conversation(Database& db,
                                                         const Uuid& conversation_id) {
  auto row = db.query(
      "SELECT kind, title, created_at_ms FROM conversations WHERE conversation_id = ?1;",
      conversation_id.to_string());
  if (!row) return std::unexpected(std::move(row.error()));
  auto found = row->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<ConversationRow>();
  // The member list starts empty here and is filled by the second query below.
  ConversationRow conversation{conversation_id, row->text(0), row->optional_text(1),
                               row->integer(2), {}};
  auto members = member_ids(db, conversation_id);
  if (!members) return std::unexpected(std::move(members.error()));
  conversation.member_device_ids = std::move(*members);
  return std::optional<ConversationRow>(std::move(conversation));
}

Checked<ConversationRow> member_conversation(Database& db, const Uuid& conversation_id,
                                             const Uuid& device_id) {
  auto conversation = find_conversation(db, conversation_id);
  if (!conversation) return internal_failure(conversation.error());
  if (!*conversation) return refuse(404, "unknown conversation");
  if (std::ranges::find((*conversation)->member_device_ids, device_id) ==
      (*conversation)->member_device_ids.end()) {
    return refuse(403, "the calling device is not a member of the conversation");
  }
  // The first dereference opens the Checked result, the second the optional inside it; both were
  // tested above.
  return std::move(**conversation);
}

Result<std::vector<ConversationRow>> device_conversations(Database& db, const Uuid& device_id) {
  auto rows = db.query(
      "SELECT c.conversation_id FROM conversations c JOIN conversation_members m"
      " ON m.conversation_id = c.conversation_id WHERE m.device_id = ?1"
      " ORDER BY c.created_at_ms, c.conversation_id;",
      device_id.to_string());
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The ids are collected before any conversation is loaded, and each load then runs two queries
  // of its own. Three conversations take 1 + 3 * 2 = 7 queries.
  std::vector<Uuid> ids;
  while (true) {
    auto row = rows->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto id = Uuid::parse(rows->text(0));
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(*id);
  }
  std::vector<ConversationRow> conversations;
  for (const Uuid& id : ids) {
    auto conversation = find_conversation(db, id);
    if (!conversation) return std::unexpected(std::move(conversation.error()));
    // A conversation that is gone by the time it is loaded is left out instead of failing the
    // list.
    if (*conversation) conversations.push_back(std::move(**conversation));
  }
  return conversations;
}

// Joins the membership table to itself on the conversation. With the same device as `a` and `b`
// the answer is true as soon as it is in one conversation.
Result<bool> devices_share_conversation(Database& db, const Uuid& a, const Uuid& b) {
  auto rows = db.query(
      "SELECT 1 FROM conversation_members m JOIN conversation_members o"
      " ON o.conversation_id = m.conversation_id WHERE m.device_id = ?1 AND o.device_id = ?2"
      " LIMIT 1;",
      a.to_string(), b.to_string());
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rows->step();
}

// The inner join drops devices without a bundle. Only the revoked state is filtered out, so an
// incomplete or security_blocked device can be listed here although delivery_roster refuses it.
Result<std::vector<Uuid>> devices_with_keys(Database& db, const Uuid& account_id) {
  auto rows = db.query(
      "SELECT d.device_id FROM devices d JOIN device_key_bundles k ON k.device_id = d.device_id"
      " WHERE d.account_id = ?1 AND d.state <> 'revoked' ORDER BY d.added_at_ms, d.device_id;",
      account_id.to_string());
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<Uuid> devices;
  while (true) {
    auto row = rows->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return devices;
    auto id = Uuid::parse(rows->text(0));
    if (!id) return std::unexpected(std::move(id.error()));
    devices.push_back(*id);
  }
}

// One statement handles all the account's conversations. The EXISTS test guarantees a member, so
// MAX is not NULL: positions 0, 1 and 2 give the new device 3. The NOT EXISTS test makes a
// repeated call change nothing instead of breaking the primary key. The state of the account's
// devices is not looked at, so a revoked member still counts.
Status join_account_conversations(Database& db, const Uuid& device_id, const Uuid& account_id) {
  return db.execute(
      "INSERT INTO conversation_members (conversation_id, device_id, position)"
      " SELECT c.conversation_id, ?1, (SELECT MAX(p.position) + 1 FROM conversation_members p"
      "   WHERE p.conversation_id = c.conversation_id)"
      " FROM conversations c"
      " WHERE EXISTS (SELECT 1 FROM conversation_members m JOIN devices d"
      "   ON d.device_id = m.device_id WHERE m.conversation_id = c.conversation_id"
      "   AND d.account_id = ?2)"
      " AND NOT EXISTS (SELECT 1 FROM conversation_members x"
      "   WHERE x.conversation_id = c.conversation_id AND x.device_id = ?1);",
      device_id.to_string(), account_id.to_string());
}

Status insert_conversation(Database& db, const ConversationRow& conversation,
                           const Uuid& created_by) {
  const std::string id = conversation.conversation_id.to_string();
  // The conversation goes in first because the member rows reference it and foreign keys are
  // enforced.
  if (auto inserted = db.execute(
          "INSERT INTO conversations (conversation_id, kind, title, created_by, created_at_ms)"
          " VALUES (?1, ?2, ?3, ?4, ?5);",
          id, conversation.kind, conversation.title, created_by.to_string(),
          conversation.created_at_ms);
      !inserted) {
    return inserted;
  }
  // Positions count from 0 in the order of the vector. A device listed twice breaks the primary
  // key and fails the insert, leaving the rollback of earlier rows to the caller.
  std::int64_t position = 0;
  for (const Uuid& member : conversation.member_device_ids) {
    if (auto added = db.execute(
            "INSERT INTO conversation_members (conversation_id, device_id, position)"
            " VALUES (?1, ?2, ?3);",
            id, member.to_string(), position++);
        !added) {
      return added;
    }
  }
  return {};
}

Checked<wire::DeliveryRoster> delivery_roster(Database& db, const ConversationRow& conversation) {
  wire::DeliveryRoster roster{conversation.conversation_id, {}};
  for (const Uuid& member : conversation.member_device_ids) {
    auto device = find_device(db, member);
    if (!device) return internal_failure(device.error());
    // This has to come before the test for active, or one revoked member would block the roster
    // for everybody. A member without a device row is skipped too.
    if (!*device || (*device)->state == wire::DeviceState::revoked) continue;
    if ((*device)->state != wire::DeviceState::active) {
      return refuse(409, "a member device is not admitted by its account's trust chain");
    }
    auto bundle = uploaded_bundle(db, member);
    if (!bundle) return internal_failure(bundle.error());
    if (!*bundle) return refuse(409, "a member device has not published its keys");

    const Uuid& account_id = (*device)->account_id;
    // Groups devices by account even when the members alternate: A1, B1, A2 becomes A with A1 and
    // A2, then B with B1.
    auto account = std::ranges::find(roster.accounts, account_id, &wire::DeliveryAccount::account_id);
    if (account == roster.accounts.end()) {
      // The chain head is read once per account, at its first active device with keys. An account
      // whose member devices are all revoked therefore gets no entry.
      auto head = chain_head(db, account_id);
      if (!head) return internal_failure(head.error());
      if (!*head) return refuse(409, "a member account has no trust chain");
      const wire::TrustSummary summary = trust_summary(**head);
      roster.accounts.push_back(
          {account_id, {summary.sequence, summary.head_hash, summary.revocation_epoch}, {}});
      // push_back may move the vector's storage, so the iterator is taken again before it is used.
      account = std::prev(roster.accounts.end());
    }
    account->devices.push_back({member, base64_encode(**bundle, Base64::url_unpadded)});
  }
  return roster;
}

// Gives one entry per account in roster order and drops the device lists.
std::vector<wire::V2EventRoster> roster_boundaries(const wire::DeliveryRoster& roster) {
  std::vector<wire::V2EventRoster> boundaries;
  for (const wire::DeliveryAccount& account : roster.accounts) {
    boundaries.push_back({account.account_id, account.boundary.sequence,
                          account.boundary.head_hash, account.boundary.revocation_epoch});
  }
  return boundaries;
}

}  // namespace zb::devserver
