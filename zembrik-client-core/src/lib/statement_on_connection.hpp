#pragma once

#include <optional>
#include <string_view>
#include <type_traits>

#include "zb/store/local_store.hpp"

namespace zb::store::detail {

// A single-statement operation: its own connection and the one statement prepared on it. The
// connection is declared first so that it is closed after the statement is finalized.
struct StatementOnConnection {
  sqlite::Connection connection;
  sqlite::Statement statement;
};

inline Result<StatementOnConnection> prepare_on_own_connection(const LocalStore& store,
                                                               std::string_view sql) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  return StatementOnConnection{std::move(*connection), std::move(*statement)};
}

// Steps to the statement's first row: absent when there is none, else what `read` makes of
// the row (a Result).
template <class Read>
auto read_first_row(sqlite::Statement& statement, Read&& read)
    -> Result<std::optional<typename std::invoke_result_t<Read&, sqlite::Statement&>::value_type>> {
  using Value = typename std::invoke_result_t<Read&, sqlite::Statement&>::value_type;
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Value>();
  auto value = read(statement);
  if (!value) return std::unexpected(value.error());
  return std::optional<Value>(std::move(*value));
}

}  // namespace zb::store::detail
