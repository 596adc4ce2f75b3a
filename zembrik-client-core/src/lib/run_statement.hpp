#pragma once

#include <string_view>

#include "zb/store/sqlite.hpp"

namespace zb::store::detail {

// Prepares `sql` on the caller's connection, binds `values` to ?1, ?2, ... and runs it.
template <class... Values>
Status run_statement(sqlite::Connection& connection, std::string_view sql,
                     const Values&... values) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(values...); !bound) return bound;
  return statement->run();
}

}  // namespace zb::store::detail
