/*
 * Keeps small text values by key in the client_metadata table, with one statement on its own
 * connection per call, and reads yes-or-no preferences from them.
 */
#include "zb/store/client_metadata.hpp"

#include <algorithm>

#include "statement_on_connection.hpp"

namespace zb::store {
namespace {

constexpr std::string_view kSelectValue = "SELECT value FROM client_metadata WHERE key = ?1";

// Inserts or overwrites in a single statement, so callers need not check first whether the key
// exists.
constexpr std::string_view kUpsertValue =
    "INSERT INTO client_metadata(key, value) VALUES (?1, ?2)\n"
    "                 ON CONFLICT(key) DO UPDATE SET value = excluded.value";

constexpr std::string_view kDeleteValue = "DELETE FROM client_metadata WHERE key = ?1";

}  // namespace

Result<std::optional<std::string>> get_client_metadata(const LocalStore& store,
                                                       std::string_view key) {
  auto op = detail::prepare_on_own_connection(store, kSelectValue);
  if (!op) return std::unexpected(op.error());
  if (auto bound = op->statement.bind_all(key); !bound) return std::unexpected(bound.error());
  // A missing key gives an empty optional, which differs from a stored empty text.
  return detail::read_first_row(op->statement, [](sqlite::Statement& row) { return row.text(0); });
}

Status set_client_metadata(const LocalStore& store, std::string_view key, std::string_view value) {
  auto op = detail::prepare_on_own_connection(store, kUpsertValue);
  if (!op) return std::unexpected(op.error());
  if (auto bound = op->statement.bind_all(key, value); !bound) return bound;
  return op->statement.run();
}

// Removing a key that does not exist is a success, since a DELETE that matches no row is no error.
Status remove_client_metadata(const LocalStore& store, std::string_view key) {
  auto op = detail::prepare_on_own_connection(store, kDeleteValue);
  if (!op) return std::unexpected(op.error());
  if (auto bound = op->statement.bind_all(key); !bound) return bound;
  return op->statement.run();
}

// Defaults to true: no store, a failed read and a missing key all count as switched on. A stored
// value is true only as "1" or "true" in any letter case, so "TRUE" is true while "0", "yes" and
// an empty text are false.
bool load_bool_preference(const std::optional<LocalStore>& store, std::string_view key) {
  if (!store) return true;
  const auto value = get_client_metadata(*store, key);
  if (!value || !*value) return true;
  const std::string_view text = **value;
  // Changes ASCII letters only, so the result does not depend on the locale.
  const auto ascii_lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return text == "1" || std::ranges::equal(text, std::string_view("true"), {}, ascii_lower);
}

}  // namespace zb::store
