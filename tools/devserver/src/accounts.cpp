/*
 * Keeps accounts, devices and invitations in the SQLite database, one statement for each change.
 * An invitation is stored and looked up by the hash of its text, and its use is recorded in the
 * row, which stays. Device queries share one column order and one reader, so a stored row is
 * checked in a single place. Functions here open no transaction; a caller that needs several
 * changes to hold together wraps them in its own.
 */
#include "accounts.hpp"

#include "secrets.hpp"

namespace zb::devserver {
namespace {

// Both device queries select these columns in this order, which read_device reads.
constexpr std::string_view kSelectDevice =
    "SELECT device_id, account_id, name, platform, state, added_at_ms, last_seen_at_ms "
    "FROM devices WHERE device_id = ?1;";
// Devices added in the same millisecond are ordered by rowid, so the list does not change order
// between requests.
constexpr std::string_view kSelectAccountDevices =
    "SELECT device_id, account_id, name, platform, state, added_at_ms, last_seen_at_ms "
    "FROM devices WHERE account_id = ?1 ORDER BY added_at_ms, rowid;";

// Reads by column number, so a change to the column list of either query must be made here too.
// Ids or a state that do not parse fail the read; the row is not skipped.
Result<DeviceRow> read_device(const Statement& row) {
  auto device_id = Uuid::parse(row.text(0));
  auto account_id = Uuid::parse(row.text(1));
  const auto state = wire::enum_from_text<wire::DeviceState>(row.text(4));
  if (!device_id || !account_id || !state) return fail("a stored device row does not read");
  return DeviceRow{*device_id,
                   *account_id,
                   row.text(2),
                   row.text(3),
                   *state,
                   row.integer(5),
                   row.optional_integer(6)};
}

// Takes the query's Result as it comes, so callers can pass db.query() straight in and a failed
// query is reported here. One unreadable row fails the whole list, and no rows give an empty one.
Result<std::vector<DeviceRow>> read_devices(Result<Statement> statement) {
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<DeviceRow> devices;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return devices;
    auto device = read_device(*statement);
    if (!device) return std::unexpected(std::move(device.error()));
    devices.push_back(std::move(*device));
  }
}

}  // namespace

Result<bool> add_invitation(Database& db, std::string_view token, std::int64_t now_ms) {
  const Bytes hash = secret_hash(token);
  if (auto added = db.execute("INSERT INTO invitations (token_hash, created_at_ms) VALUES (?1, ?2) "
                              "ON CONFLICT (token_hash) DO NOTHING;",
                              Blob{hash}, now_ms);
      !added) {
    return std::unexpected(std::move(added.error()));
  }
  // A conflict inserts nothing and changes no row, which gives false. The count belongs to the
  // latest statement, so it must be read before another one runs.
  return db.changes() == 1;
}

// Drops the difference between added and already there, so it can be repeated at every start
// without making a used invitation valid again.
Status keep_invitation(Database& db, std::string_view token, std::int64_t now_ms) {
  auto added = add_invitation(db, token, now_ms);
  if (!added) return std::unexpected(std::move(added.error()));
  return {};
}

Result<bool> use_invitation(Database& db, std::string_view token, const Uuid& account_id,
                            std::int64_t now_ms) {
  const Bytes hash = secret_hash(token);
  // The test for an unused invitation and the marking are one statement, so an invitation cannot
  // be used twice. A second use finds used_at_ms set, changes no row, returns false and leaves the
  // first account recorded.
  if (auto used = db.execute("UPDATE invitations SET used_at_ms = ?2, used_by_account = ?3 "
                             "WHERE token_hash = ?1 AND used_at_ms IS NULL;",
                             Blob{hash}, now_ms, account_id.to_string());
      !used) {
    return std::unexpected(std::move(used.error()));
  }
  return db.changes() == 1;
}

Status create_account(Database& db, const Uuid& account_id, std::string_view display_name,
                      std::int64_t now_ms) {
  return db.execute(
      "INSERT INTO accounts (account_id, display_name, created_at_ms) VALUES (?1, ?2, ?3);",
      account_id.to_string(), display_name, now_ms);
}

Result<bool> account_exists(Database& db, const Uuid& account_id) {
  auto statement =
      db.query("SELECT 1 FROM accounts WHERE account_id = ?1;", account_id.to_string());
  if (!statement) return std::unexpected(std::move(statement.error()));
  // The step yields true when there is a row; its content does not matter.
  return statement->step();
}

Status create_device(Database& db, const Uuid& device_id, const Uuid& account_id,
                     std::optional<Bytes> activation_key, std::int64_t now_ms) {
  std::optional<Blob> key;
  // Without an activation the key stays an empty optional, and the column gets no key bytes.
  if (activation_key) key = Blob{*activation_key};
  // ?4 fills both times, so a new device counts as seen at the moment it was added. Name and
  // platform start empty until set_device_label fills them.
  return db.execute(
      "INSERT INTO devices (device_id, account_id, name, platform, state, activation_key, "
      "added_at_ms, last_seen_at_ms) VALUES (?1, ?2, '', '', 'incomplete', ?3, ?4, ?4);",
      device_id.to_string(), account_id.to_string(), key, now_ms);
}

Result<std::optional<DeviceRow>> find_device(Database& db, const Uuid& device_id) {
  auto devices = read_devices(db.query(kSelectDevice, device_id.to_string()));
  if (!devices) return std::unexpected(std::move(devices.error()));
  // An unknown id is a normal result and not an error, so callers must check both the Result and
  // the optional.
  if (devices->empty()) return std::nullopt;
  return std::move(devices->front());
}

Result<std::vector<DeviceRow>> account_devices(Database& db, const Uuid& account_id) {
  return read_devices(db.query(kSelectAccountDevices, account_id.to_string()));
}

// Every authenticated request lands here; a sync of the log for each would cost more than most
// requests themselves.
Status touch_device(Database& db, const Uuid& device_id, std::int64_t now_ms) {
  // Losing the latest of these times in a crash does little harm, since the next request writes a
  // new one; changes that must last use execute().
  return db.execute_unsynced("UPDATE devices SET last_seen_at_ms = ?2 WHERE device_id = ?1;",
                             device_id.to_string(), now_ms);
}

// An id that matches no row is not an error: the statement succeeds and changes nothing.
Status set_device_label(Database& db, const Uuid& device_id, std::string_view name,
                        std::string_view platform) {
  return db.execute("UPDATE devices SET name = ?2, platform = ?3 WHERE device_id = ?1;",
                    device_id.to_string(), name, platform);
}

// Writes the state and both keys in one statement, so no reader finds a new state beside old keys.
Status set_device_identity(Database& db, const Uuid& device_id, wire::DeviceState state,
                           Blob signing_key, Blob olm_key) {
  return db.execute(
      "UPDATE devices SET state = ?2, signing_key = ?3, olm_key = ?4 WHERE device_id = ?1;",
      device_id.to_string(), wire::enum_text(state), signing_key, olm_key);
}

}  // namespace zb::devserver
