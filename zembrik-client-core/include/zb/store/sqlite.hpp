#pragma once

// A thin owning layer over SQLite as the store uses it: one connection per operation (or one
// lent to it), prepared statements with bound parameters, strict column readers and
// transactions that roll back unless committed. Failures come back as error values carrying
// SQLite's message and result code.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "zb/base/base64.hpp"
#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zb::store::sqlite {

namespace detail {
// An open database handle with the statements it keeps prepared, closed when its last
// connection and statement have gone.
struct Handle;
class WriteGate;
}  // namespace detail

class Statement;

// One database connection, used by one thread for one operation and closed when it goes, or
// lent by a connection that outlives the operation and then given back.
class Connection {
 public:
  // Opens `path` read-write, creating the file when it is missing, with URI file names and
  // without SQLite's own mutex. Nothing else is set up.
  static Result<Connection> open(const std::filesystem::path& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // This connection's handle for one operation of the same thread, when it lies idle: no
  // transaction open, no statement in use, not lent already; nothing otherwise. The lent
  // connection gives the handle back when it goes, rolling back a transaction left open, and
  // the handle stays open until both have gone.
  std::optional<Connection> lend();

  void set_busy_timeout(std::chrono::milliseconds timeout);
  // Runs SQL that binds no parameters (a schema batch, a pragma, BEGIN, COMMIT); rows that a
  // statement returns are discarded.
  Status execute(const char* sql);
  // A statement of `sql`. The handle keeps what it compiled: the same text prepared again on
  // it, once the earlier statement has gone, is reused (reset, its parameters cleared) rather
  // than compiled anew.
  Result<Statement> prepare(std::string_view sql);
  // Whether a transaction is open on this connection.
  bool in_transaction() const;

 private:
  friend class Transaction;
  Connection(std::shared_ptr<detail::Handle> handle, bool borrowed);
  ::sqlite3* db() const;
  void give_back();
  // The order of this process's writers to the connection's database file, if it has one.
  const std::shared_ptr<detail::WriteGate>& write_gate() const;
  std::chrono::milliseconds busy_timeout() const;

  std::shared_ptr<detail::Handle> handle_;
  bool borrowed_ = false;  // lent by another connection, which gets the handle back
};

// A prepared statement. Parameters are numbered from 1 and columns from 0, as in SQL.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  Status bind(int index, std::string_view text);
  Status bind(int index, std::span<const std::uint8_t> blob);
  Status bind(int index, std::int64_t value);
  // An id is bound as its 36-character lower-case text.
  Status bind(int index, const Uuid& id);
  Status bind_null(int index);
  // Binds `values` to the parameters 1, 2, ... in order; stops at the first failure.
  template <class... Values>
  Status bind_all(const Values&... values) {
    int index = 0;
    Status status;
    ((status = status ? bind(++index, values) : status), ...);
    return status;
  }

  // Advances to the next row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Runs a statement that returns no rows to its end.
  Status run();
  // Makes the statement ready to run again with new parameters.
  void reset();

  // Column readers of the current row. Each accepts only its own storage class (NULL only
  // where the reader is optional) and otherwise fails with a conversion error that names the
  // column's index.
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<Bytes> blob(int column) const;
  Result<std::int64_t> integer(int column) const;
  Result<std::optional<std::int64_t>> optional_integer(int column) const;
  // A text column holding a UUID in any standard text form.
  Result<Uuid> uuid(int column) const;

 private:
  friend class Connection;
  Statement(std::shared_ptr<detail::Handle> handle, ::sqlite3_stmt* statement)
      : handle_(std::move(handle)), statement_(statement) {}
  Status bound(int result) const;
  ::sqlite3* db() const;
  void release();

  std::shared_ptr<detail::Handle> handle_;
  ::sqlite3_stmt* statement_;
};

enum class TransactionKind { immediate, deferred };

// An open transaction: "BEGIN IMMEDIATE" takes the write lock at once (waiting up to the busy
// time-out, behind the process's earlier immediate writers to the same file in the order they
// came); "BEGIN DEFERRED" takes it at the first write. Unless `commit` succeeds, the
// transaction is rolled back when this object goes, and a failed rollback is ignored.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection, TransactionKind kind);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Status commit();

 private:
  Transaction(Connection& connection, std::shared_ptr<detail::WriteGate> gate)
      : connection_(&connection), gate_(std::move(gate)) {}
  void leave_gate();

  Connection* connection_;
  // The turn this transaction holds at its connection's write gate, if it took one.
  std::shared_ptr<detail::WriteGate> gate_;
};

// Runs `work` (returning a Result or Status) inside one transaction of `kind` and commits it;
// when `work` or the commit fails, everything it did is rolled back and its error returned.
template <class Work>
auto in_transaction(Connection& connection, TransactionKind kind, Work&& work)
    -> std::invoke_result_t<Work&> {
  auto transaction = Transaction::begin(connection, kind);
  if (!transaction) return std::unexpected(transaction.error());
  auto result = work();
  if (!result) return result;
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(committed.error());
  }
  return result;
}

}  // namespace zb::store::sqlite
