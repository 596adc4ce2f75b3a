/*
 * Keeps the encrypted crypto state in a single database row and lets one thread at a time work on
 * it. A CryptoStateLock stands for the held mutex, and the snapshot functions ask for a reference
 * to one as proof. load_crypto_state takes the lock, reads and decodes the row, and hands both to
 * a CryptoStateGuard, which keeps the lock for as long as it lives. Changes to the decoded state
 * reach the database through commit or save_in, or through a snapshot from encode that the caller
 * writes.
 */
#include "zb/store/crypto_state.hpp"

#include <algorithm>

#include "statement_on_connection.hpp"
#include "zb/crypto/key_text.hpp"
#include "zb/store/peer_account_pins.hpp"

namespace zb::store {
namespace {

constexpr std::string_view kSelectSnapshot =
    "SELECT encrypted_snapshot FROM crypto_state WHERE singleton = 1";

constexpr std::string_view kUpsertSnapshot =
    "INSERT INTO crypto_state(singleton, encrypted_snapshot)\n"
    "                 VALUES (1, ?1)\n"
    "                 ON CONFLICT(singleton) DO UPDATE\n"
    "                 SET encrypted_snapshot = excluded.encrypted_snapshot";

// Being a static of the process, the mutex orders the threads of this process and not other
// processes that open the same database.
std::mutex& encryption_state_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Whether the calling thread holds the lock, so that a second acquisition fails instead of
// deadlocking.
thread_local bool held_by_this_thread = false;

Status write_snapshot(sqlite::Connection& connection, std::span<const std::uint8_t> snapshot) {
  auto statement = connection.prepare(kUpsertSnapshot);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(snapshot); !bound) return bound;
  return statement->run();
}

}  // namespace

// --- the lock --------------------------------------------------------------------------------

Result<CryptoStateLock> CryptoStateLock::acquire() {
  // The flag is tested before the mutex is touched, because locking a std::mutex twice from one
  // thread is undefined behaviour. Another thread's lock is simply waited for.
  if (held_by_this_thread) return fail("the encryption state is already locked by this thread");
  std::unique_lock lock(encryption_state_mutex());
  held_by_this_thread = true;
  return CryptoStateLock(std::move(lock));
}

// A moved-from lock owns nothing and must not clear the flag while its successor still holds the
// mutex. The flag belongs to the thread that runs this destructor, so a lock has to be destroyed
// on the thread that acquired it.
CryptoStateLock::~CryptoStateLock() {
  if (lock_.owns_lock()) held_by_this_thread = false;
}

// --- the snapshot row ------------------------------------------------------------------------

Result<std::optional<Bytes>> load_crypto_snapshot(const LocalStore& store, const CryptoStateLock&) {
  auto op = detail::prepare_on_own_connection(store, kSelectSnapshot);
  if (!op) return std::unexpected(op.error());
  return detail::read_first_row(op->statement, [](sqlite::Statement& row) { return row.blob(0); });
}

Status save_crypto_snapshot(const LocalStore& store, const CryptoStateLock&,
                            std::span<const std::uint8_t> snapshot) {
  // There is one row and no older copy, so an empty value would overwrite the whole stored state.
  if (snapshot.empty()) return fail("encrypted crypto snapshot cannot be empty");
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return write_snapshot(*connection, snapshot);
}

// Writes on the caller's connection, so that the snapshot commits or rolls back with the caller's
// other rows, as in save_decryption_batch.
Status write_crypto_snapshot(sqlite::Connection& connection, const CryptoStateLock&,
                             std::span<const std::uint8_t> snapshot) {
  if (snapshot.empty()) return fail("encrypted crypto snapshot cannot be empty");
  return write_snapshot(connection, snapshot);
}

// --- the decoded state -----------------------------------------------------------------------

CryptoStateGuard::CryptoStateGuard(CryptoStateLock lock, LocalStore store, crypto::PickleKey key,
                                   crypto::CryptoState state)
    : lock_(std::move(lock)),
      store_(std::move(store)),
      key_(std::move(key)),
      state_(std::move(state)) {}

// A failed encoding returns before the row is touched. The lock stays held afterwards, so the
// guard can be changed and committed again.
Status CryptoStateGuard::commit() {
  auto snapshot = crypto::encode_crypto_snapshot(state_, key_);
  if (!snapshot) return std::unexpected(snapshot.error());
  return save_crypto_snapshot(store_, lock_, *snapshot);
}

Result<Bytes> CryptoStateGuard::encode() const {
  return crypto::encode_crypto_snapshot(state_, key_);
}

// If the caller's transaction rolls back, the decoded state in this guard stays ahead of the
// stored one.
Status CryptoStateGuard::save_in(sqlite::Connection& connection) {
  auto snapshot = crypto::encode_crypto_snapshot(state_, key_);
  if (!snapshot) return std::unexpected(snapshot.error());
  return write_snapshot(connection, *snapshot);
}

namespace {

// The stored snapshot, read under `lock`; "E2EE identity is not initialized" without one.
Result<Bytes> load_present_snapshot(const LocalStore& store, const CryptoStateLock& lock) {
  auto snapshot = load_crypto_snapshot(store, lock);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (!snapshot->has_value()) return fail("E2EE identity is not initialized");
  return std::move(**snapshot);
}

// The lock is taken by value: a failed decode releases it on return, a good one moves it into the
// guard.
Result<CryptoStateGuard> decode_under(CryptoStateLock lock, const LocalStore& store,
                                      const crypto::PickleKey& key,
                                      std::span<const std::uint8_t> snapshot) {
  auto state = crypto::decode_crypto_snapshot(snapshot, key);
  if (!state) return std::unexpected(state.error());
  return CryptoStateGuard(std::move(lock), store, key, std::move(*state));
}

// The pin of `peer_device_id` in the decoded state, or else by `device`, its key in its
// account's pinned roster.
Result<std::string> peer_pin_of(CryptoStateGuard& guard,
                                const std::optional<crypto::VerifiedDevice>& device,
                                const Uuid& peer_device_id) {
  crypto::CryptoState& state = guard.state();
  // A pin in the state wins over the roster. The roster key is added to the guard's copy so that
  // one fingerprint call serves both sources; both callers drop their guard without saving it.
  if (device && !state.peer_pins.contains(peer_device_id)) {
    crypto::DeviceKeyBundle pin;
    pin.device_id = peer_device_id;
    pin.ed25519 = crypto::encode_key_text(device->signing_key);
    state.peer_pins.emplace(peer_device_id, std::move(pin));  // never committed
  }
  return crypto::pinned_peer_fingerprint(state, peer_device_id);
}

}  // namespace

// The row is read after the lock is taken, so no other guard can save between this read and the
// caller's commit. While the result lives, a second acquisition on this thread fails.
Result<CryptoStateGuard> load_crypto_state(const LocalStore& store, const crypto::PickleKey& key) {
  auto lock = CryptoStateLock::acquire();
  if (!lock) return std::unexpected(lock.error());
  auto snapshot = load_present_snapshot(store, *lock);
  if (!snapshot) return std::unexpected(snapshot.error());
  return decode_under(std::move(*lock), store, key, *snapshot);
}

Result<std::string> load_peer_pin(const LocalStore& store, const crypto::PickleKey& key,
                                  const Uuid& peer_device_id) {
  // Sync and delivery verify a peer's devices by the identity keys of its account's pinned
  // roster; read before the lock is taken.
  auto device = find_pinned_peer_device(store, peer_device_id);
  if (!device) return std::unexpected(device.error());
  auto guard = load_crypto_state(store, key);
  if (!guard) return std::unexpected(guard.error());
  return peer_pin_of(*guard, *device, peer_device_id);
}

// Remembers the last answer with the inputs it came from and skips the decoding while they are
// unchanged. The roster and the snapshot are still read on each call, so a change in either leads
// to a fresh answer.
Result<std::string> PeerPinReader::read(const LocalStore& store, const crypto::PickleKey& key,
                                        const Uuid& peer_device_id) {
  auto device = find_pinned_peer_device(store, peer_device_id);
  if (!device) return std::unexpected(device.error());
  auto lock = CryptoStateLock::acquire();
  if (!lock) return std::unexpected(lock.error());
  auto snapshot = load_present_snapshot(store, *lock);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (held_ && std::ranges::equal(held_->key.bytes(), key.bytes()) && held_->peer == peer_device_id &&
      held_->device == *device && held_->snapshot == *snapshot) {
    return held_->answer;
  }
  // Dropped before decoding, so that a failed decode leaves nothing remembered.
  held_.reset();
  auto guard = decode_under(std::move(*lock), store, key, *snapshot);
  if (!guard) return std::unexpected(guard.error());
  auto answer = peer_pin_of(*guard, *device, peer_device_id);
  // The answer is kept as a Result, so a failed pin lookup is remembered too. Device and snapshot
  // are moved from here, after their last use.
  held_.emplace(Held{key, peer_device_id, std::move(*device), std::move(*snapshot), answer});
  return answer;
}

}  // namespace zb::store
