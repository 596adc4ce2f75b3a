#include "database.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

namespace zb::devserver {
namespace {

// Migration n brings the schema from user_version n to n + 1.
constexpr std::array<std::string_view, 1> kMigrations = {
    "CREATE TABLE server_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) STRICT;",
};

struct Finalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

}  // namespace

Result<Database> Database::open(const std::filesystem::path& path) {
  sqlite3* handle = nullptr;
  const int opened =
      sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Database database(handle);
  if (opened != SQLITE_OK) {
    return std::unexpected(Error(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(opened))
                               .wrap(fmt::format("open database {}", path.string())));
  }
  sqlite3_busy_timeout(handle, 5000);
  for (const std::string_view pragma :
       {"PRAGMA journal_mode = WAL;", "PRAGMA foreign_keys = ON;"}) {
    if (auto set = database.exec(pragma); !set) return std::unexpected(std::move(set.error()));
  }
  if (auto migrated = database.migrate(); !migrated) {
    return std::unexpected(std::move(migrated.error()).wrap("migrate database"));
  }
  return database;
}

Status Database::exec(std::string_view sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_.get(), std::string(sql).c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    Error error(message ? message : sqlite3_errmsg(db_.get()));
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

Result<std::int64_t> Database::query_integer(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    return fail(sqlite3_errmsg(db_.get()));
  }
  const std::unique_ptr<sqlite3_stmt, Finalize> statement(raw);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return fail("the query gave no row");
  return sqlite3_column_int64(statement.get(), 0);
}

Status Database::migrate() {
  auto version = query_integer("PRAGMA user_version;");
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version < 0 || *version > static_cast<std::int64_t>(kMigrations.size())) {
    return fail(fmt::format("schema version {} is not one this server knows", *version));
  }
  for (auto step = static_cast<std::size_t>(*version); step < kMigrations.size(); ++step) {
    const std::string sql = fmt::format("BEGIN IMMEDIATE; {} PRAGMA user_version = {}; COMMIT;",
                                        kMigrations[step], step + 1);
    if (auto applied = exec(sql); !applied) {
      (void)exec("ROLLBACK;");
      return std::unexpected(std::move(applied.error()));
    }
  }
  return {};
}

}  // namespace zb::devserver
