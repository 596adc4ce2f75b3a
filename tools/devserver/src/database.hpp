#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "zb/base/base64.hpp"
#include "zb/base/error.hpp"

namespace zb::devserver {

// A byte string bound to a statement parameter.
struct Blob {
  std::span<const std::uint8_t> bytes;
};

// One prepared statement. Values are always bound as parameters ?1, ?2, ...: no SQL text is
// ever built from request input. A failed bind is reported by the next step().
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, Blob blob);
  Statement& bind(int index, std::nullopt_t);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }
  template <class... Values>
  Statement& bind_all(const Values&... values) {
    int index = 0;
    (bind(++index, values), ...);
    return *this;
  }

  // Moves to the next row: true when there is one, false when the statement is done.
  Result<bool> step();
  // Steps until the statement is done.
  Status run();

  std::int64_t integer(int column) const;
  std::optional<std::int64_t> optional_integer(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  Bytes blob(int column) const;

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
  };
  void note_bind(int code);

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> statement_;
  std::optional<Error> bind_error_;
};

// BEGIN IMMEDIATE on creation; rolled back when it goes without commit().
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Status commit();

 private:
  sqlite3* db_;
};

// The server's SQLite database: one connection, WAL journalling with every commit synced, foreign
// keys on. Endpoints that keep state add their tables as further migrations in database.cpp.
class Database {
 public:
  // Opens (creating when needed) and migrates the database file.
  static Result<Database> open(const std::filesystem::path& path);

  Status exec(std::string_view sql);
  // The first column of the first row of a query, as an integer.
  Result<std::int64_t> query_integer(std::string_view sql);

  Result<Statement> prepare(std::string_view sql);
  // Prepares `sql` with `values` bound; the caller steps through its rows.
  template <class... Values>
  Result<Statement> query(std::string_view sql, const Values&... values) {
    auto statement = prepare(sql);
    if (statement) statement->bind_all(values...);
    return statement;
  }
  // Runs a statement that returns no rows.
  template <class... Values>
  Status execute(std::string_view sql, const Values&... values) {
    auto statement = query(sql, values...);
    if (!statement) return std::unexpected(std::move(statement.error()));
    return statement->run();
  }
  // Runs a statement that returns no rows and whose loss in a crash of the machine (not of the
  // server) would not matter, without waiting for the disk: the log keeps it in order, and the
  // next ordinary commit makes it durable with its own. Every other write waits for the disk,
  // which costs milliseconds each. Inside an open transaction it simply joins that transaction.
  template <class... Values>
  Status execute_unsynced(std::string_view sql, const Values&... values) {
    const bool own_commit = sqlite3_get_autocommit(db_.get()) != 0;
    if (own_commit) {
      if (auto relaxed = exec("PRAGMA synchronous = NORMAL;"); !relaxed) return relaxed;
    }
    Status done = execute(sql, values...);
    if (own_commit) {
      if (auto restored = exec("PRAGMA synchronous = FULL;"); !restored) return restored;
    }
    return done;
  }

  // The rows that the last INSERT, UPDATE or DELETE changed.
  std::int64_t changes() const;

  Result<Transaction> begin();

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  explicit Database(sqlite3* db) : db_(db) {}
  Status migrate();

  std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace zb::devserver
