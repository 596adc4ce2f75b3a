#include "zb/store/local_store.hpp"

#include <sys/stat.h>

#include <system_error>
#include <utility>
#include <vector>

#include "zb/base/private_files.hpp"
#include "zb/store/decryption_batches.hpp"
#include "zb/store/durable_queue.hpp"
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

// The file that `path` names now, by device and inode; none when there is none.
std::optional<std::pair<dev_t, ino_t>> file_identity(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return std::pair(status.st_dev, status.st_ino);
}

// The connections that this thread keeps, by the path they were opened at and the file that
// it named then; an entry whose connection was dropped is passed over and then erased.
struct KeptEntry {
  std::filesystem::path path;
  std::pair<dev_t, ino_t> file;
  std::weak_ptr<sqlite::Connection> connection;
};
thread_local std::vector<KeptEntry> kept_connections;

// A kept connection is lent only while its path names the file it has open: once that was
// deleted or replaced, an operation opens the path as it would without one (and the open
// file's inode stays taken meanwhile, so no other file can pass for it).
std::optional<sqlite::Connection> lend_kept_connection(const LocalStore& store) {
  std::erase_if(kept_connections, [](const KeptEntry& entry) { return entry.connection.expired(); });
  for (const KeptEntry& entry : kept_connections) {
    if (entry.path != store.path || file_identity(store.path) != entry.file) continue;
    if (const auto kept = entry.connection.lock()) {
      if (auto lent = kept->lend()) return lent;
    }
  }
  return std::nullopt;
}

Result<sqlite::Connection> open_own_connection(const LocalStore& store) {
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

}  // namespace

Result<sqlite::Connection> store_error_with_context(Result<sqlite::Connection> opened,
                                                    const LocalStore& store) {
  return with_context(std::move(opened), "open client SQLite " + store.path.string());
}

Result<sqlite::Connection> open_store_connection(const LocalStore& store) {
  if (auto lent = lend_kept_connection(store)) return std::move(*lent);
  return open_own_connection(store);
}

Result<KeptConnection> KeptConnection::open(const LocalStore& store) {
  std::erase_if(kept_connections, [](const KeptEntry& entry) { return entry.connection.expired(); });
  for (const KeptEntry& entry : kept_connections) {
    if (entry.path != store.path || file_identity(store.path) != entry.file) continue;
    if (auto kept = entry.connection.lock()) return KeptConnection(std::move(kept));
  }
  auto connection = open_own_connection(store);
  if (!connection) return std::unexpected(connection.error());
  // The pragmas above have read the file, so it exists.
  const auto file = file_identity(store.path);
  if (!file) return fail("open client SQLite " + store.path.string() + ": the file went");
  auto kept = std::make_shared<sqlite::Connection>(std::move(*connection));
  kept_connections.push_back({store.path, *file, kept});
  return KeptConnection(std::move(kept));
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
  // Made before SQLite would create it with the usual 0644 (or tightened when it exists):
  // SQLite gives its write-ahead log and shared-memory file the database's own mode. A name
  // with a NUL, and something else than a file at the path, are left to the connection's
  // open, which names them.
  if (store.path.string().find('\0') == std::string::npos) {
    if (auto created = zb::create_private_file(store.path); !created) {
      const auto& code = created.error().code();
      if (!code || code->kind != kPrivateFileWrongType) {
        Error error(created.error().cause());
        if (code) error.set_code(*code);
        return std::unexpected(std::move(error).wrap("open client SQLite " + store.path.string()));
      }
    }
  }
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  if (auto created = connection->execute(kStoreSchema.data()); !created) {
    return std::unexpected(created.error());
  }
  if (auto created = connection->execute(kQueueClaimIndexes.data()); !created) {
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
