/*
 * Stores the account's pinned trust checkpoint, its signed transitions, a roster snapshot and the
 * device list, and reads them back. The writers that take a roster encode its snapshot before they
 * open a connection, then do their work in one immediate transaction, which holds SQLite's write
 * lock from the start. The checkpoint is a single row that also carries the snapshot's commitment,
 * while the snapshot's JSON lives in client_metadata, so the two must be written together.
 * Replacing, refreshing and committing each compare the pinned row with the checkpoint the caller
 * worked from and fail if it has moved. A reader can rebuild the roster from the transitions or
 * take it from the snapshot.
 */
#include "zb/store/trust_storage.hpp"

#include <fmt/format.h>

#include "statement_on_connection.hpp"
#include "trust_columns.hpp"
#include "zb/multi_device/device_metadata.hpp"
#include "zb/multi_device/roster_snapshot.hpp"
#include "zb/multi_device/transition_wire.hpp"
#include "zb/multi_device/trust_chain.hpp"

namespace zb::store {

namespace md = multi_device;
using crypto::TrustCheckpoint;
using crypto::VerifiedRoster;
using device_trust::SignedTransition;
using sqlite::Connection;
using sqlite::Statement;

using detail::bind_checkpoint;
using detail::changed_a_row;
using detail::read_checkpoint;
using detail::to_stored;

namespace {

// The order matters: read_checkpoint takes these columns by position, as account, sequence, head
// hash and epoch.
constexpr std::string_view kCheckpointColumns = "account_id, sequence, head_hash, revocation_epoch";

// The table is addressed through singleton = 1. The callers take an empty optional to mean that
// nothing is pinned yet, which is different from an error.
Result<std::optional<TrustCheckpoint>> read_pinned(Connection& connection) {
  auto select = connection.prepare(fmt::format(
      "SELECT {} FROM local_trust_checkpoint WHERE singleton = 1", kCheckpointColumns));
  if (!select) return std::unexpected(select.error());
  return detail::read_first_row(*select, [](Statement& row) { return read_checkpoint(row); });
}

// Adds to whatever is already stored, so a caller that wants a fresh chain must empty the table
// first. It opens no transaction of its own and can stop halfway through the chain, so it has to
// run inside the caller's. An empty chain writes nothing and succeeds.
Status insert_transitions(Connection& connection, std::span<const SignedTransition> chain) {
  for (const SignedTransition& signed_transition : chain) {
    auto sequence = to_stored(signed_transition.transition.sequence);
    if (!sequence) return std::unexpected(sequence.error());
    auto insert = connection.prepare(
        "INSERT INTO local_trust_transitions (sequence, signed_bytes, signature, transition_hash) "
        "VALUES (?1, ?2, ?3, ?4)");
    if (!insert) return std::unexpected(insert.error());
    // The encoding and the hash are held in locals that outlive run(), so the spans bound below
    // still point at live memory when the statement executes.
    const Bytes encoded = device_trust::encode_trust_transition(signed_transition.transition);
    const auto hash = device_trust::transition_hash(signed_transition);
    auto bound = insert->bind_all(*sequence, std::span<const std::uint8_t>(encoded),
                                  std::span<const std::uint8_t>(signed_transition.signature),
                                  std::span<const std::uint8_t>(hash));
    if (!bound) return bound;
    if (auto run = insert->run(); !run) return run;
  }
  return {};
}

// The upsert keeps one row for the key and overwrites the earlier snapshot. load_verified_roster
// and clear_trust_state spell the key out as 'verified_roster_snapshot' in their SQL, so the
// constant must keep that same value. The caller has to store the matching commitment in the same
// transaction, or the next load is refused.
Status store_snapshot_json(Connection& connection, const std::string& json) {
  auto upsert = connection.prepare(
      "INSERT INTO client_metadata (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!upsert) return std::unexpected(upsert.error());
  if (auto bound = upsert->bind_all(kVerifiedRosterSnapshotKey, std::string_view(json)); !bound) {
    return bound;
  }
  return upsert->run();
}

// Rewrites the whole list rather than merging, so a device absent from `devices` disappears and an
// empty span leaves the table empty. Since the old rows go first, this must run inside the
// caller's transaction.
Status replace_devices(Connection& connection, std::span<const wire::AccountDevice> devices) {
  if (auto cleared = connection.execute("DELETE FROM local_account_devices"); !cleared) {
    return cleared;
  }
  for (const wire::AccountDevice& listed : devices) {
    const wire::AccountDevice device = md::normalize_account_device(listed);
    auto insert = connection.prepare(
        "INSERT INTO local_account_devices (device_id, name, platform, state, added_at_ms, "
        "last_seen_at_ms, is_current) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!insert) return std::unexpected(insert.error());
    auto bound = insert->bind_all(device.device_id, std::string_view(device.name),
                                  std::string_view(device.platform),
                                  wire::enum_text(device.state), device.added_at_ms.ms);
    // The optional time is bound on its own, as a value or as NULL. Each further bind is tried
    // only while `bound` still holds success, so the first error is the one returned.
    if (bound) {
      bound = device.last_seen_at_ms ? insert->bind(6, device.last_seen_at_ms->ms)
                                     : insert->bind_null(6);
    }
    if (bound) bound = insert->bind(7, std::int64_t{device.current ? 1 : 0});
    if (!bound) return bound;
    if (auto run = insert->run(); !run) return run;
  }
  return {};
}

// What every writer checks and encodes before it opens the database.
Result<md::RosterSnapshot> bound_snapshot(const VerifiedRoster& roster,
                                          std::span<const wire::AccountDevice> devices) {
  // Only success or failure is used here; the device rows that get stored come from the caller's
  // list, normalized in replace_devices.
  if (auto bound = md::bind_device_metadata(roster, devices); !bound) {
    return std::unexpected(bound.error());
  }
  return md::encode_verified_roster_snapshot(roster);
}

}  // namespace

// The current device comes first whatever its state. The others are ranked active, incomplete,
// security_blocked and then the rest, with the newest first inside each rank: an active device
// added at 100 precedes an incomplete one added at 200. One unreadable row fails the whole call
// instead of giving a shortened list.
Result<std::vector<wire::AccountDevice>> list_account_devices(const LocalStore& store) {
  auto query = detail::prepare_on_own_connection(
      store,
      "SELECT device_id, name, platform, state, added_at_ms, last_seen_at_ms, is_current "
      "FROM local_account_devices ORDER BY is_current DESC, "
      "CASE state WHEN 'active' THEN 0 WHEN 'incomplete' THEN 1 "
      "WHEN 'security_blocked' THEN 2 ELSE 3 END ASC, added_at_ms DESC");
  if (!query) return std::unexpected(query.error());
  std::vector<wire::AccountDevice> devices;
  for (;;) {
    auto row = query->statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return devices;
    auto device = md::read_stored_account_device_row(query->statement);
    if (!device) return std::unexpected(device.error());
    devices.push_back(std::move(*device));
  }
}

Result<std::optional<TrustCheckpoint>> load_trust_checkpoint(const LocalStore& store) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return read_pinned(*connection);
}

// Rebuilds the roster from the stored transitions instead of the snapshot. Without a pinned
// checkpoint it gives an empty optional and doesn't look at the transitions. Otherwise the full
// chain, in ascending sequence, goes to verify_trust_chain together with the pinned checkpoint,
// and a failure there is an error, not an empty result.
Result<std::optional<VerifiedRoster>> load_trust_transitions(const LocalStore& store) {
  auto pinned = load_trust_checkpoint(store);
  if (!pinned) return std::unexpected(pinned.error());
  if (!*pinned) return std::optional<VerifiedRoster>();
  auto query = detail::prepare_on_own_connection(
      store, "SELECT signed_bytes, signature FROM local_trust_transitions ORDER BY sequence");
  if (!query) return std::unexpected(query.error());
  std::vector<SignedTransition> chain;
  for (;;) {
    auto row = query->statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto transition = md::read_stored_transition_row(query->statement);
    if (!transition) return std::unexpected(transition.error());
    chain.push_back(*transition);
  }
  auto roster = md::verify_trust_chain(chain, *pinned);
  if (!roster) return std::unexpected(roster.error());
  return std::optional<VerifiedRoster>(std::move(*roster));
}

// Gives an empty optional when there is no checkpoint row, no commitment or no snapshot text, so
// the caller can tell "nothing stored" from "stored but not matching". A checkpoint other than
// `expected`, or a snapshot that fails its commitment, is an error.
Result<std::optional<VerifiedRoster>> load_verified_roster(const LocalStore& store,
                                                           const TrustCheckpoint& expected) {
  // One query fetches the checkpoint, the commitment and the JSON, so all three come from the same
  // state of the database. The LEFT JOIN still returns the checkpoint when the metadata row is
  // absent, with NULL as the JSON. The last column reports a NULL commitment as a number, so that
  // it can be tested before the blob is read.
  auto query = detail::prepare_on_own_connection(
      store,
      "SELECT c.account_id, c.sequence, c.head_hash, c.revocation_epoch, c.roster_snapshot_hash, "
      "m.value, c.roster_snapshot_hash IS NULL FROM local_trust_checkpoint c "
      "LEFT JOIN client_metadata m ON m.key = 'verified_roster_snapshot' WHERE c.singleton = 1");
  if (!query) return std::unexpected(query.error());
  auto row = query->statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<VerifiedRoster>();
  const Statement& columns = query->statement;
  auto stored = read_checkpoint(columns);
  if (!stored) return std::unexpected(stored.error());
  // This comes before the test for a missing snapshot, so a caller with an outdated checkpoint
  // gets an error even when no snapshot is stored.
  if (!md::trust_checkpoint_eq(*stored, expected)) {
    return fail("stored trust checkpoint changed while loading roster");
  }
  auto commitment_missing = columns.integer(6);
  if (!commitment_missing) return std::unexpected(commitment_missing.error());
  auto json = columns.optional_text(5);
  if (!json) return std::unexpected(json.error());
  if (*commitment_missing != 0 || !*json) return std::optional<VerifiedRoster>();
  auto commitment = columns.blob(4);
  if (!commitment) return std::unexpected(commitment.error());
  auto roster = detail::read_committed_roster(**json, *commitment, *stored);
  if (!roster) return std::unexpected(roster.error());
  return std::optional<VerifiedRoster>(std::move(*roster));
}

// Swaps the entire trust state for a new one. `verified_from` is the checkpoint the caller expects
// to find pinned, and an empty one means that it expects none. Nothing is deleted until that
// expectation has been confirmed under the write lock.
Status replace_trust_state(const LocalStore& store,
                           const std::optional<TrustCheckpoint>& verified_from,
                           const VerifiedRoster& roster,
                           std::span<const wire::AccountDevice> devices,
                           std::span<const SignedTransition> chain) {
  auto snapshot = bound_snapshot(roster, devices);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return sqlite::in_transaction(*connection, sqlite::TransactionKind::immediate, [&]() -> Status {
    auto pinned = read_pinned(*connection);
    if (!pinned) return std::unexpected(pinned.error());
    // Both empty counts as unchanged, and one empty with one set counts as changed. The fields are
    // compared only when both are set, which is what makes dereferencing `pinned` valid.
    const bool unchanged = pinned->has_value() == verified_from.has_value() &&
                           (!verified_from || md::trust_checkpoint_eq(**pinned, *verified_from));
    if (!unchanged) return fail("pinned trust checkpoint changed while replacing trust state");
    // The old rows go first because the new chain may use the same sequence numbers again.
    if (auto s = connection->execute("DELETE FROM local_trust_transitions"); !s) return s;
    if (auto s = insert_transitions(*connection, chain); !s) return s;
    auto upsert = connection->prepare(
        "INSERT INTO local_trust_checkpoint (singleton, account_id, sequence, head_hash, "
        "revocation_epoch, roster_snapshot_hash) VALUES (1, ?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(singleton) DO UPDATE SET account_id = excluded.account_id, "
        "sequence = excluded.sequence, head_hash = excluded.head_hash, "
        "revocation_epoch = excluded.revocation_epoch, "
        "roster_snapshot_hash = excluded.roster_snapshot_hash");
    if (!upsert) return std::unexpected(upsert.error());
    // The checkpoint fills parameters 1 to 4, so the commitment follows as 5.
    if (auto s = bind_checkpoint(*upsert, 1, roster.checkpoint); !s) return s;
    if (auto s = upsert->bind(5, std::span<const std::uint8_t>(snapshot->commitment)); !s) return s;
    if (auto s = upsert->run(); !s) return s;
    if (auto s = store_snapshot_json(*connection, snapshot->json); !s) return s;
    return replace_devices(*connection, devices);
  });
}

// Moves the checkpoint on from `previous` and appends only `new_transitions`; unlike
// replace_trust_state, it keeps the transitions already stored. The device list is still replaced
// as a whole.
Status refresh_trust_state(const LocalStore& store, const TrustCheckpoint& previous,
                           const VerifiedRoster& roster,
                           std::span<const wire::AccountDevice> devices,
                           std::span<const SignedTransition> new_transitions) {
  auto snapshot = bound_snapshot(roster, devices);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return sqlite::in_transaction(*connection, sqlite::TransactionKind::immediate, [&]() -> Status {
    // The checkpoint moves first, so that a refresh from a stale head reports the moved
    // checkpoint rather than a clash of its transitions with the ones stored meanwhile.
    auto update = connection->prepare(
        "UPDATE local_trust_checkpoint SET account_id = ?1, sequence = ?2, head_hash = ?3, "
        "revocation_epoch = ?4, roster_snapshot_hash = ?5 WHERE singleton = 1 AND "
        "account_id = ?6 AND sequence = ?7 AND head_hash = ?8 AND revocation_epoch = ?9 "
        "RETURNING singleton");
    if (!update) return std::unexpected(update.error());
    if (auto s = bind_checkpoint(*update, 1, roster.checkpoint); !s) return s;
    if (auto s = update->bind(5, std::span<const std::uint8_t>(snapshot->commitment)); !s) return s;
    // Parameters 1 to 4 hold the new checkpoint, 5 the commitment and 6 to 9 the old checkpoint in
    // the WHERE clause. No returned row therefore means that the pinned row is absent or differs
    // from `previous` in at least one of the four columns.
    if (auto s = bind_checkpoint(*update, 6, previous); !s) return s;
    auto changed = changed_a_row(*update);
    if (!changed) return std::unexpected(changed.error());
    if (!*changed) return fail("pinned trust checkpoint changed while refreshing the roster");
    if (auto s = insert_transitions(*connection, new_transitions); !s) return s;
    if (auto s = store_snapshot_json(*connection, snapshot->json); !s) return s;
    return replace_devices(*connection, devices);
  });
}

// Attaches a snapshot to the checkpoint that is already pinned, without touching the checkpoint's
// own columns, the transitions or the devices. The roster's checkpoint must equal the pinned one
// in all four columns. The JSON is written before that is known, so a mismatch has to undo the
// transaction, or the new text would stand beside the old commitment.
Status commit_roster_snapshot(const LocalStore& store, const VerifiedRoster& roster) {
  auto snapshot = md::encode_verified_roster_snapshot(roster);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return sqlite::in_transaction(*connection, sqlite::TransactionKind::immediate, [&]() -> Status {
    if (auto s = store_snapshot_json(*connection, snapshot->json); !s) return s;
    auto update = connection->prepare(
        "UPDATE local_trust_checkpoint SET roster_snapshot_hash = ?1 WHERE singleton = 1 AND "
        "account_id = ?2 AND sequence = ?3 AND head_hash = ?4 AND revocation_epoch = ?5 "
        "RETURNING singleton");
    if (!update) return std::unexpected(update.error());
    if (auto s = update->bind(1, std::span<const std::uint8_t>(snapshot->commitment)); !s) return s;
    if (auto s = bind_checkpoint(*update, 2, roster.checkpoint); !s) return s;
    auto changed = changed_a_row(*update);
    if (!changed) return std::unexpected(changed.error());
    if (!*changed) return fail("pinned checkpoint changed while committing roster snapshot");
    return {};
  });
}

// Removes the four parts together, since a leftover snapshot or chain would have no checkpoint to
// be checked against. Other client_metadata keys stay. Afterwards replace_trust_state accepts an
// empty `verified_from` again.
Status clear_trust_state(const LocalStore& store) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return sqlite::in_transaction(*connection, sqlite::TransactionKind::immediate, [&]() -> Status {
    for (const char* statement :
         {"DELETE FROM local_trust_checkpoint", "DELETE FROM local_trust_transitions",
          "DELETE FROM client_metadata WHERE key = 'verified_roster_snapshot'",
          "DELETE FROM local_account_devices"}) {
      if (auto s = connection->execute(statement); !s) return s;
    }
    return {};
  });
}

}  // namespace zb::store
