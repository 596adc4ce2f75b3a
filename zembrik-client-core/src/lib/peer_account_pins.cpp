/*
 * Stores the verified device roster of each peer account as a pin, and the trust alerts raised in
 * conversations. A pin is replaced only if the stored checkpoint is still the one the caller
 * started from, so the usual path is to load a pin, verify a newer roster against it, and save
 * with the old checkpoint as `previous`. If the save reports a change, the caller has to load
 * again. Alerts live in their own table, keyed by conversation and account, and neither saving nor
 * forgetting a pin touches them.
 */
#include "zb/store/peer_account_pins.hpp"

#include "run_statement.hpp"
#include "statement_on_connection.hpp"
#include "trust_columns.hpp"
#include "zb/multi_device/roster_snapshot.hpp"

namespace zb::store {

using crypto::TrustCheckpoint;
using crypto::VerifiedRoster;
using sqlite::Statement;

// Each statement can be run again on an existing database. A pin's sequence starts at 1 while its
// revocation epoch may be 0, and both hashes must be exactly 32 bytes. The key of the alerts table
// allows one alert per account in each conversation; its device_id may be NULL.
const std::string_view kPeerTrustSchema = R"sql(
CREATE TABLE IF NOT EXISTS peer_account_pins (
    account_id TEXT PRIMARY KEY,
    sequence INTEGER NOT NULL CHECK (sequence > 0),
    head_hash BLOB NOT NULL CHECK (length(head_hash) = 32),
    revocation_epoch INTEGER NOT NULL CHECK (revocation_epoch >= 0),
    roster_snapshot TEXT NOT NULL,
    roster_snapshot_hash BLOB NOT NULL CHECK (length(roster_snapshot_hash) = 32)
);

DROP TABLE IF EXISTS peer_trust_alerts;

CREATE TABLE IF NOT EXISTS conversation_trust_alerts (
    conversation_id TEXT NOT NULL,
    account_id TEXT NOT NULL,
    device_id TEXT,
    error TEXT NOT NULL,
    recorded_at_ms INTEGER NOT NULL,
    PRIMARY KEY (conversation_id, account_id)
);
)sql";

namespace {

constexpr std::string_view kPinChanged = "peer account trust pin changed while pinning";

// Columns 0 to 3 hold the checkpoint, so both queries that use this must select account, sequence,
// head hash, epoch, snapshot and snapshot hash in that order. The roster is rebuilt from the JSON,
// its commitment and the checkpoint together, and a failure there is returned instead of a roster.
Result<VerifiedRoster> read_pin(const Statement& row) {
  auto checkpoint = detail::read_checkpoint(row);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  auto json = row.text(4);
  if (!json) return std::unexpected(json.error());
  auto commitment = row.blob(5);
  if (!commitment) return std::unexpected(commitment.error());
  return detail::read_committed_roster(*json, *commitment, *checkpoint);
}

constexpr std::string_view kAlertColumns =
    "SELECT conversation_id, account_id, device_id, error, recorded_at_ms "
    "FROM conversation_trust_alerts ";

Result<PeerTrustAlert> read_alert(const Statement& row) {
  auto conversation = row.uuid(0);
  if (!conversation) return std::unexpected(conversation.error());
  auto account = row.uuid(1);
  if (!account) return std::unexpected(account.error());
  auto device = row.optional_text(2);
  if (!device) return std::unexpected(device.error());
  auto error = row.text(3);
  if (!error) return std::unexpected(error.error());
  auto at = row.integer(4);
  if (!at) return std::unexpected(at.error());
  // The device starts out empty because its column may be NULL. It is read as optional text for
  // the same reason, and text that does not parse as a UUID fails the whole alert.
  PeerTrustAlert alert{*conversation, *account, std::nullopt, std::move(*error), *at};
  if (*device) {
    auto id = Uuid::parse(**device);
    if (!id) return std::unexpected(id.error());
    alert.device_id = *id;
  }
  return alert;
}

}  // namespace

// No pin for the account gives an empty optional; a pin that cannot be read is an error, so the
// two cases stay distinct.
Result<std::optional<VerifiedRoster>> load_peer_account_pin(const LocalStore& store,
                                                            const Uuid& account_id) {
  auto query = detail::prepare_on_own_connection(
      store,
      "SELECT account_id, sequence, head_hash, revocation_epoch, roster_snapshot, "
      "roster_snapshot_hash FROM peer_account_pins WHERE account_id = ?1");
  if (!query) return std::unexpected(query.error());
  if (auto bound = query->statement.bind_all(account_id); !bound) {
    return std::unexpected(bound.error());
  }
  return detail::read_first_row(query->statement, read_pin);
}

// Devices are stored only inside the roster snapshots, so the lookup reads every pin and searches
// its roster. One pin that cannot be read fails the whole lookup, even if the device was already
// found in another.
Result<std::optional<crypto::VerifiedDevice>> find_pinned_peer_device(const LocalStore& store,
                                                                      const Uuid& device_id) {
  auto query = detail::prepare_on_own_connection(
      store,
      "SELECT account_id, sequence, head_hash, revocation_epoch, roster_snapshot, "
      "roster_snapshot_hash FROM peer_account_pins");
  if (!query) return std::unexpected(query.error());
  std::optional<crypto::VerifiedDevice> found;
  for (;;) {
    auto row = query->statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return found;
    auto roster = read_pin(query->statement);
    if (!roster) return std::unexpected(roster.error());
    const auto device = roster->devices.find(device_id);
    // A device in any state other than active counts as absent from this roster, and the search
    // goes on with the next pin.
    if (device == roster->devices.end() || device->second.state != crypto::DeviceState::active) {
      continue;
    }
    // The scan goes on after a match so that a second account with the same active device is
    // noticed; stopping early would make the answer depend on row order.
    if (found) return fail("peer device is pinned by two accounts");
    found = device->second;
  }
}

// Works as a compare-and-swap in a single statement, so it needs no transaction of its own. If
// `previous` has sequence 5 and another writer has since stored 6, the WHERE clause matches
// nothing and the save fails with kPinChanged.
Status save_peer_account_pin(const LocalStore& store, const std::optional<TrustCheckpoint>& previous,
                             const VerifiedRoster& roster) {
  if (previous && previous->account_id != roster.checkpoint.account_id) {
    return fail("trust account changed");
  }
  auto snapshot = multi_device::encode_verified_roster_snapshot(roster);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  // Without a previous pin the insert does nothing when another writer pinned first; with one,
  // the update matches only the checkpoint the caller verified from.
  auto write = connection->prepare(
      previous ? "UPDATE peer_account_pins SET account_id = ?1, sequence = ?2, head_hash = ?3, "
                 "revocation_epoch = ?4, roster_snapshot = ?5, roster_snapshot_hash = ?6 "
                 "WHERE account_id = ?7 AND sequence = ?8 AND head_hash = ?9 AND "
                 "revocation_epoch = ?10 RETURNING 1"
               : "INSERT INTO peer_account_pins (account_id, sequence, head_hash, "
                 "revocation_epoch, roster_snapshot, roster_snapshot_hash) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (account_id) DO NOTHING RETURNING 1");
  if (!write) return std::unexpected(write.error());
  // The checkpoint fills parameters 1 to 4, the snapshot 5 and 6, and the previous checkpoint 7 to
  // 10. The insert has only the first six, so the last group is bound just for an update.
  if (auto s = detail::bind_checkpoint(*write, 1, roster.checkpoint); !s) return s;
  if (auto s = write->bind(5, std::string_view(snapshot->json)); !s) return s;
  if (auto s = write->bind(6, std::span<const std::uint8_t>(snapshot->commitment)); !s) return s;
  if (previous) {
    if (auto s = detail::bind_checkpoint(*write, 7, *previous); !s) return s;
  }
  auto changed = detail::changed_a_row(*write);
  if (!changed) return std::unexpected(changed.error());
  // No changed row means an insert that met an existing pin, or an update whose old checkpoint no
  // longer matched. Both give the same error.
  if (!*changed) return fail(std::string(kPinChanged));
  return {};
}

// A newer alert for the same conversation and account replaces the device, error and time of the
// old one, so only the latest is kept.
Status record_peer_trust_alert(const LocalStore& store, const PeerTrustAlert& alert) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  auto upsert = connection->prepare(
      "INSERT INTO conversation_trust_alerts (conversation_id, account_id, device_id, error, "
      "recorded_at_ms) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (conversation_id, account_id) "
      "DO UPDATE SET device_id = excluded.device_id, error = excluded.error, "
      "recorded_at_ms = excluded.recorded_at_ms");
  if (!upsert) return std::unexpected(upsert.error());
  if (auto s = upsert->bind_all(alert.conversation_id, alert.account_id); !s) return s;
  // The device needs its own binding because it may be missing. An explicit NULL also clears the
  // device of an earlier alert when the upsert replaces it.
  if (auto s = alert.device_id ? upsert->bind(3, *alert.device_id) : upsert->bind_null(3); !s) {
    return s;
  }
  if (auto s = upsert->bind(4, std::string_view(alert.error)); !s) return s;
  if (auto s = upsert->bind(5, alert.recorded_at_ms); !s) return s;
  return upsert->run();
}

namespace {

// Any row that cannot be read fails the whole list; no partial list is returned.
Result<std::vector<PeerTrustAlert>> read_alerts(sqlite::Statement& statement) {
  std::vector<PeerTrustAlert> alerts;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return alerts;
    auto alert = read_alert(statement);
    if (!alert) return std::unexpected(alert.error());
    alerts.push_back(std::move(*alert));
  }
}

}  // namespace

Result<std::vector<PeerTrustAlert>> list_peer_trust_alerts(const LocalStore& store) {
  // Newest first. The two ids break ties between equal times, and since together they are the
  // table's key, the order is fully determined.
  auto query = detail::prepare_on_own_connection(
      store, std::string(kAlertColumns) + "ORDER BY recorded_at_ms DESC, conversation_id, account_id");
  if (!query) return std::unexpected(query.error());
  return read_alerts(query->statement);
}

Result<std::vector<PeerTrustAlert>> list_conversation_trust_alerts(const LocalStore& store,
                                                                   const Uuid& conversation_id) {
  auto query = detail::prepare_on_own_connection(
      store, std::string(kAlertColumns) +
                 "WHERE conversation_id = ?1 ORDER BY recorded_at_ms DESC, account_id");
  if (!query) return std::unexpected(query.error());
  if (auto bound = query->statement.bind_all(conversation_id); !bound) {
    return std::unexpected(bound.error());
  }
  return read_alerts(query->statement);
}

// In SQLite a DELETE that matches nothing is not an error, so an alert that is already gone can be
// cleared again.
Status clear_peer_trust_alert(const LocalStore& store, const Uuid& conversation_id,
                              const Uuid& account_id) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return detail::run_statement(
      *connection,
      "DELETE FROM conversation_trust_alerts WHERE conversation_id = ?1 AND account_id = ?2",
      conversation_id, account_id);
}

// After this, load_peer_account_pin finds nothing for the account, and the next save must pass no
// `previous`, since an update would have no row to match.
Status forget_peer_account_pin(const LocalStore& store, const Uuid& account_id) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return detail::run_statement(*connection, "DELETE FROM peer_account_pins WHERE account_id = ?1",
                               account_id);
}

}  // namespace zb::store
