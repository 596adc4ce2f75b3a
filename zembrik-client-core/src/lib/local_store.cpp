#include "zb/store/local_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "zb/store/decryption_batches.hpp"
#include "zb/store/peer_account_pins.hpp"
#include "zb/store/schema.hpp"

namespace zb::store {
namespace {

constexpr std::chrono::milliseconds kBusyTimeout{5000};

Status run_migrations(sqlite::Connection& connection, const Clock& clock) {
  if (auto done = migrate_trust_checkpoint_column(connection); !done) return done;
  if (auto done = migrate_read_state_v1(connection, clock); !done) return done;
  if (auto done = migrate_summary_projection_v1(connection); !done) return done;
  return migrate_peer_device_ids(connection);
}

// Creates the database file readable by its owner only, before SQLite would create it with the
// usual 0644; SQLite gives its write-ahead log and shared-memory file the database's own mode.
Status create_private_file(const std::filesystem::path& path) {
  // A name with a NUL is refused by the connection's open.
  if (path.string().find('\0') != std::string::npos) return {};
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return std::unexpected(Error(std::strerror(errno)).wrap("open client SQLite " + path.string()));
}

}  // namespace

Result<sqlite::Connection> store_error_with_context(Result<sqlite::Connection> opened,
                                                    const LocalStore& store) {
  return with_context(std::move(opened), "open client SQLite " + store.path.string());
}

Result<sqlite::Connection> open_store_connection(const LocalStore& store) {
  auto connection = store_error_with_context(sqlite::Connection::open(store.path), store);
  if (!connection) return connection;
  connection->set_busy_timeout(kBusyTimeout);
  // The journal mode that the database answers is not checked.
  if (auto wal = connection->execute("PRAGMA journal_mode = WAL"); !wal) {
    return std::unexpected(wal.error());
  }
  if (auto keys = connection->execute("PRAGMA foreign_keys = ON"); !keys) {
    return std::unexpected(keys.error());
  }
  return connection;
}

Result<LocalStore> open_local_store(std::filesystem::path path, const Clock& clock) {
  LocalStore store{std::move(path)};
  if (const auto folder = store.path.parent_path(); !folder.empty()) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
      return std::unexpected(
          Error(error.message()).wrap("create client data directory " + folder.string()));
    }
  }
  if (auto created = create_private_file(store.path); !created) {
    return std::unexpected(created.error());
  }
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  if (auto created = connection->execute(kStoreSchema.data()); !created) {
    return std::unexpected(created.error());
  }
  if (auto created = connection->execute(kPeerTrustSchema.data()); !created) {
    return std::unexpected(created.error());
  }
  if (auto created = connection->execute(kFailedDecryptionSchema.data()); !created) {
    return std::unexpected(created.error());
  }
  if (auto migrated = run_migrations(*connection, clock); !migrated) {
    return std::unexpected(migrated.error());
  }
  return store;
}

}  // namespace zb::store
