#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "zb/base/clock.hpp"
#include "zb/base/error.hpp"
#include "zb/store/sqlite.hpp"
#include "zb/wire/failure.hpp"

namespace zb::store {

// The device's database file. Every store operation takes it first and opens a connection of
// its own; the record holds no connection, lock or cache and may be copied to any thread.
struct LocalStore {
  std::filesystem::path path;
};

// Creates the data folder when it is missing, then opens the file, runs the schema and the
// four migrations (the read-state migration takes its time from `clock`) and closes it again.
Result<LocalStore> open_local_store(std::filesystem::path path,
                                    const Clock& clock = SystemClock::instance());

// The first step of every store operation: a connection with the busy time-out of 5 seconds,
// WAL journalling and foreign keys on. It lives until the operation returns. On a thread that
// keeps a connection to the store (below) and while that one lies idle, it is lent instead.
Result<sqlite::Connection> open_store_connection(const LocalStore& store);

// A connection to `store` kept open for the store operations of the thread that opened it,
// which then open none of their own, saving the opening and the reading of the schema each
// time. An operation that runs while the connection is in use (within another operation's
// transaction, say) opens its own as before, so each operation still has a connection to
// itself. Moving the object keeps the connection; dropping it on another thread is safe, as
// is a connection still lent then. While the thread keeps a connection to the store already,
// `open` shares that one, so that a task can keep one for its run whoever called it.
class KeptConnection {
 public:
  static Result<KeptConnection> open(const LocalStore& store);

 private:
  explicit KeptConnection(std::shared_ptr<sqlite::Connection> connection)
      : connection_(std::move(connection)) {}
  std::shared_ptr<sqlite::Connection> connection_;
};

// A failed open of the file gets "open client SQLite " and the path in front of the database
// error; an open connection passes through.
Result<sqlite::Connection> store_error_with_context(Result<sqlite::Connection> opened,
                                                    const LocalStore& store);

// A JSON decoding failure of a stored value under a fixed phrase; a decoded value passes.
template <class T>
Result<T> context_decode_error(wire::ReadResult<T> decoded, std::string_view phrase) {
  return wire::in_context(std::move(decoded), phrase);
}

}  // namespace zb::store
