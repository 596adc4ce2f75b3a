#include "zb/store/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "write_gate.hpp"

namespace zb::store::sqlite {
namespace {

Error database_error(::sqlite3* db, int result) {
  return Error(fmt::format("{} (SQLite result code {})",
                           db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(result),
                           db != nullptr ? sqlite3_extended_errcode(db) : result));
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

Error conversion_error(int column, int found, std::string_view expected) {
  return Error(fmt::format("invalid column type {} at index {}, expected {}",
                           storage_class_name(found), column, expected));
}

}  // namespace

// At most this many compiled statements are kept per handle; a text prepared beyond them is
// compiled for its one use.
constexpr std::size_t kKeptStatements = 64;

struct detail::Handle {
  explicit Handle(::sqlite3* opened) : db(opened) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    for (const KeptStatement& kept : statements) sqlite3_finalize(kept.statement);
    sqlite3_close_v2(db);
  }

  struct KeptStatement {
    std::string sql;
    ::sqlite3_stmt* statement;
    bool in_use;
  };

  // The kept statement of `sql` when it is free, marked in use.
  ::sqlite3_stmt* take_kept(std::string_view sql) {
    for (KeptStatement& kept : statements) {
      if (!kept.in_use && kept.sql == sql) {
        kept.in_use = true;
        return kept.statement;
      }
    }
    return nullptr;
  }

  // Keeps a new statement, in use, while there is room.
  void keep(std::string_view sql, ::sqlite3_stmt* statement) {
    if (statements.size() < kKeptStatements) {
      statements.push_back({std::string(sql), statement, true});
    }
  }

  // Takes back a statement that has been used: a kept one is reset and free again, any other
  // is finalized.
  void give_back(::sqlite3_stmt* statement) {
    --statements_in_use;
    for (KeptStatement& kept : statements) {
      if (kept.statement == statement) {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        kept.in_use = false;
        return;
      }
    }
    sqlite3_finalize(statement);
  }

  ::sqlite3* db;
  std::shared_ptr<WriteGate> write_gate;
  std::chrono::milliseconds busy_timeout{0};
  bool lent = false;
  int statements_in_use = 0;
  std::vector<KeptStatement> statements;
};

// --- Connection ------------------------------------------------------------------------------

Result<Connection> Connection::open(const std::filesystem::path& path) {
  const std::string name = path.string();
  if (name.find('\0') != std::string::npos) {
    // SQLite would silently open the file named by the text before the NUL.
    return fail("database path contains a NUL character");
  }
  ::sqlite3* db = nullptr;
  const int result = sqlite3_open_v2(
      name.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // Closes a handle that SQLite allocated for a failed open, too.
  Connection connection(std::make_shared<detail::Handle>(db), false);
  if (result != SQLITE_OK) return std::unexpected(database_error(db, result));
  if (const char* file = sqlite3_db_filename(db, "main"); file != nullptr) {
    connection.handle_->write_gate = detail::WriteGate::of(file);
  }
  return connection;
}

Connection::Connection(std::shared_ptr<detail::Handle> handle, bool borrowed)
    : handle_(std::move(handle)), borrowed_(borrowed) {}

Connection::Connection(Connection&& other) noexcept
    : handle_(std::move(other.handle_)), borrowed_(std::exchange(other.borrowed_, false)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    give_back();
    handle_ = std::move(other.handle_);
    borrowed_ = std::exchange(other.borrowed_, false);
  }
  return *this;
}

Connection::~Connection() { give_back(); }

void Connection::give_back() {
  if (!borrowed_ || !handle_) return;
  if (in_transaction()) (void)execute("ROLLBACK");
  handle_->lent = false;
  borrowed_ = false;
}

::sqlite3* Connection::db() const { return handle_ ? handle_->db : nullptr; }

std::optional<Connection> Connection::lend() {
  if (!handle_ || handle_->lent || in_transaction() || handle_->statements_in_use > 0) {
    return std::nullopt;
  }
  handle_->lent = true;
  return Connection(handle_, true);
}

void Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  if (!handle_) return;
  sqlite3_busy_timeout(db(), static_cast<int>(timeout.count()));
  handle_->busy_timeout = timeout;
}

const std::shared_ptr<detail::WriteGate>& Connection::write_gate() const {
  static const std::shared_ptr<detail::WriteGate> none;
  return handle_ ? handle_->write_gate : none;
}

std::chrono::milliseconds Connection::busy_timeout() const {
  return handle_ ? handle_->busy_timeout : std::chrono::milliseconds(0);
}

Status Connection::execute(const char* sql) {
  const int result = sqlite3_exec(db(), sql, nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) return std::unexpected(database_error(db(), result));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  ::sqlite3_stmt* statement = handle_->take_kept(sql);
  if (statement == nullptr) {
    const int result = sqlite3_prepare_v3(db(), sql.data(), static_cast<int>(sql.size()),
                                          SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (result != SQLITE_OK) {
      sqlite3_finalize(statement);
      return std::unexpected(database_error(db(), result));
    }
    // A text without a statement (blanks, a comment) compiles to none: nothing to keep.
    if (statement != nullptr) handle_->keep(sql, statement);
  }
  ++handle_->statements_in_use;
  return Statement(handle_, statement);
}

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db()) == 0;
}

// --- Statement -------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : handle_(std::move(other.handle_)), statement_(std::exchange(other.statement_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::move(other.handle_);
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (handle_) handle_->give_back(statement_);
  handle_.reset();
  statement_ = nullptr;
}

::sqlite3* Statement::db() const { return handle_->db; }

void Statement::reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

Status Statement::bound(int result) const {
  if (result != SQLITE_OK) return std::unexpected(database_error(db(), result));
  return {};
}

// An empty text or blob is bound with a non-null pointer: SQLite binds NULL for a null one.
Status Statement::bind(int index, std::string_view text) {
  static constexpr char kEmpty[] = "";
  return bound(sqlite3_bind_text64(statement_, index, text.empty() ? kEmpty : text.data(),
                                   text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, std::span<const std::uint8_t> blob) {
  static constexpr std::uint8_t kEmpty[1] = {0};
  return bound(sqlite3_bind_blob64(statement_, index, blob.empty() ? kEmpty : blob.data(),
                                   blob.size(), SQLITE_TRANSIENT));
}

Status Statement::bind(int index, std::int64_t value) {
  return bound(sqlite3_bind_int64(statement_, index, value));
}

Status Statement::bind(int index, const Uuid& id) {
  return bind(index, id.to_string());
}

Status Statement::bind_null(int index) {
  return bound(sqlite3_bind_null(statement_, index));
}

Result<bool> Statement::step() {
  const int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  return std::unexpected(database_error(db(), result));
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

Result<std::string> Statement::text(int column) const {
  const int type = sqlite3_column_type(statement_, column);
  if (type != SQLITE_TEXT) return std::unexpected(conversion_error(column, type, "text"));
  const auto* data = sqlite3_column_text(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) {
    return std::optional<std::string>();
  }
  auto value = text(column);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}

Result<Bytes> Statement::blob(int column) const {
  const int type = sqlite3_column_type(statement_, column);
  if (type != SQLITE_BLOB) return std::unexpected(conversion_error(column, type, "blob"));
  const auto* data =
      static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  if (size == 0) return Bytes();  // SQLite gives no pointer for an empty blob
  return Bytes(data, data + size);
}

Result<std::int64_t> Statement::integer(int column) const {
  const int type = sqlite3_column_type(statement_, column);
  if (type != SQLITE_INTEGER) return std::unexpected(conversion_error(column, type, "integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
}

Result<std::optional<std::int64_t>> Statement::optional_integer(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) {
    return std::optional<std::int64_t>();
  }
  auto value = integer(column);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::int64_t>(*value);
}

Result<Uuid> Statement::uuid(int column) const {
  auto value = text(column);
  if (!value) return std::unexpected(value.error());
  auto id = Uuid::parse(*value);
  if (!id) {
    return fail(
        fmt::format("invalid UUID text at column index {}: {}", column, id.error().to_string()));
  }
  return id;
}

// --- Transaction -----------------------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& connection, TransactionKind kind) {
  std::shared_ptr<detail::WriteGate> gate;
  if (kind == TransactionKind::immediate && connection.write_gate()) {
    switch (connection.write_gate()->enter(connection.busy_timeout())) {
      case detail::WriteGate::Entry::entered:
        gate = connection.write_gate();
        break;
      case detail::WriteGate::Entry::already_inside:
        break;
      case detail::WriteGate::Entry::timed_out:
        return std::unexpected(database_error(nullptr, SQLITE_BUSY));
    }
  }
  Transaction transaction(connection, std::move(gate));
  if (auto begun = connection.execute(kind == TransactionKind::immediate ? "BEGIN IMMEDIATE"
                                                                         : "BEGIN DEFERRED");
      !begun) {
    transaction.connection_ = nullptr;
    return std::unexpected(begun.error());
  }
  return transaction;
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), gate_(std::move(other.gate_)) {}

Transaction::~Transaction() {
  if (connection_ != nullptr && connection_->in_transaction()) {
    (void)connection_->execute("ROLLBACK");
  }
  leave_gate();
}

Status Transaction::commit() {
  auto committed = connection_->execute("COMMIT");
  // A commit that fails with the transaction still open (a busy reader, for one) leaves it to
  // the destructor's rollback; a successful one leaves nothing to roll back.
  if (committed) {
    connection_ = nullptr;
    leave_gate();
  }
  return committed;
}

void Transaction::leave_gate() {
  if (gate_) std::exchange(gate_, nullptr)->leave();
}

}  // namespace zb::store::sqlite
