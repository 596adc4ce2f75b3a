/*
 * Reads and writes the single account row of a client store. A save checks the display name before
 * it touches the database, then upserts the row; a load maps that row's columns into a
 * LocalAccount. The caller passes just the store, and the connection is set up per operation.
 */
#include "zb/store/local_account.hpp"

#include "statement_on_connection.hpp"
#include "zb/base/unicode_whitespace.hpp"
#include "zb/base/utf8.hpp"

namespace zb::store {
namespace {

constexpr std::size_t kMaxDisplayNameBytes = 96;

constexpr std::string_view kSelectAccount =
    "SELECT user_id, device_id, display_name\n"
    "                     FROM local_account WHERE singleton = 1";

// The key is the literal 1, so a second save meets the conflict and overwrites the three values in
// place instead of adding an account.
constexpr std::string_view kUpsertAccount =
    "INSERT INTO local_account(singleton, user_id, device_id, display_name)\n"
    "                 VALUES (1, ?1, ?2, ?3)\n"
    "                 ON CONFLICT(singleton) DO UPDATE SET\n"
    "                    user_id = excluded.user_id,\n"
    "                    device_id = excluded.device_id,\n"
    "                    display_name = excluded.display_name";

// Columns are read by position, so 0, 1 and 2 must keep the order of kSelectAccount. One
// unreadable column fails the whole read.
Result<LocalAccount> read_account(sqlite::Statement& row) {
  auto user_id = row.uuid(0);
  if (!user_id) return std::unexpected(user_id.error());
  auto device_id = row.uuid(1);
  if (!device_id) return std::unexpected(device_id.error());
  auto display_name = row.text(2);
  if (!display_name) return std::unexpected(display_name.error());
  return LocalAccount{*user_id, *device_id, std::move(*display_name)};
}

}  // namespace

Status check_display_name(std::string_view name) {
  if (!is_valid_utf8(name)) return fail("display name must be valid UTF-8");
  // The limit counts bytes, not characters: 96 ASCII letters pass, while 33 three-byte characters
  // make 99 bytes and fail.
  if (name.size() > kMaxDisplayNameBytes || is_unicode_whitespace_only(name)) {
    return fail("display name must contain 1..=96 bytes");
  }
  return {};
}

Result<std::optional<LocalAccount>> load_local_account(const LocalStore& store) {
  auto op = detail::prepare_on_own_connection(store, kSelectAccount);
  if (!op) return std::unexpected(op.error());
  return detail::read_first_row(op->statement, read_account);
}

Status save_local_account(const LocalStore& store, const LocalAccount& account) {
  if (auto valid = check_display_name(account.display_name); !valid) return valid;
  auto op = detail::prepare_on_own_connection(store, kUpsertAccount);
  if (!op) return std::unexpected(op.error());
  if (auto bound = op->statement.bind_all(account.user_id, account.device_id, account.display_name);
      !bound) {
    return bound;
  }
  return op->statement.run();
}

}  // namespace zb::store
