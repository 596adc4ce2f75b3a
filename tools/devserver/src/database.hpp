#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "zb/base/error.hpp"

namespace zb::devserver {

// The server's SQLite database: one connection, WAL journalling, foreign keys on. Endpoints
// that keep state add their tables as further migrations in database.cpp.
class Database {
 public:
  // Opens (creating when needed) and migrates the database file.
  static Result<Database> open(const std::filesystem::path& path);

  Status exec(std::string_view sql);
  // The first column of the first row of a query, as an integer.
  Result<std::int64_t> query_integer(std::string_view sql);

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  explicit Database(sqlite3* db) : db_(db) {}
  Status migrate();

  std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace zb::devserver
