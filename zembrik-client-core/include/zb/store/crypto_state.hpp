#pragma once

// The device's encryption state in the store, behind one process-wide lock.
//
// Every operation that loads the Olm account and sessions, changes them and saves them back
// holds the encryption-state lock from the load to the save, so that concurrent senders and
// the sync loop never lose each other's session updates or reuse a message key. The API
// makes the stored snapshot reachable only under the lock: the raw snapshot functions take
// the lock as an argument, and a decoded state comes only inside a CryptoStateGuard.
//
// Rules for holders: take the lock before any store transaction that saves the state (the
// encryption-state lock comes before SQLite's write lock, never the other way round); do no
// network I/O while holding it (fetch rosters and keys first); and do not save a state that a
// failed decryption has changed: dropping the guard without `commit` keeps the stored one.

#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/crypto/crypto_state.hpp"
#include "zb/crypto/pickle_key.hpp"
#include "zb/crypto/roster/verified_roster.hpp"
#include "zb/store/local_store.hpp"

namespace zb::store {

// A hold of the process-wide encryption-state lock, released when this object goes. It
// stays on the thread that acquired it.
class CryptoStateLock {
 public:
  // Waits while another thread holds the lock. A thread that already holds it gets an error
  // instead of waiting for itself.
  static Result<CryptoStateLock> acquire();

  CryptoStateLock(CryptoStateLock&& other) noexcept = default;
  CryptoStateLock& operator=(CryptoStateLock&&) = delete;
  ~CryptoStateLock();

 private:
  explicit CryptoStateLock(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
  std::unique_lock<std::mutex> lock_;
};

// The stored snapshot bytes as they are, unchecked; absent when there is none.
Result<std::optional<Bytes>> load_crypto_snapshot(const LocalStore& store,
                                                  const CryptoStateLock& lock);
// Replaces the stored snapshot; an empty one is refused before the database is opened.
Status save_crypto_snapshot(const LocalStore& store, const CryptoStateLock& lock,
                            std::span<const std::uint8_t> snapshot);

// Replaces the stored snapshot on `connection`, inside the caller's transaction that also
// holds the rows of the same change; an empty snapshot is refused.
Status write_crypto_snapshot(sqlite::Connection& connection, const CryptoStateLock& lock,
                             std::span<const std::uint8_t> snapshot);

// A decoded encryption state together with the lock it was loaded under.
class CryptoStateGuard {
 public:
  // Takes over a state that did not come from the store (a new identity) under `lock`.
  CryptoStateGuard(CryptoStateLock lock, LocalStore store, crypto::PickleKey key,
                   crypto::CryptoState state);

  crypto::CryptoState& state() { return state_; }
  const crypto::CryptoState& state() const { return state_; }

  // The hold of the lock, for the store operations that save a snapshot with their rows.
  const CryptoStateLock& lock() const { return lock_; }
  // The state's snapshot, encoded for saving; the state itself stays as it is.
  Result<Bytes> encode() const;

  // Encodes the state and saves it as the store's snapshot, on a connection of its own.
  Status commit();
  // Encodes the state and writes it on `connection`, inside a transaction of the caller that
  // also holds the rows belonging to the same change; the caller commits that transaction
  // while this guard is still alive.
  Status save_in(sqlite::Connection& connection);

 private:
  CryptoStateLock lock_;
  LocalStore store_;
  crypto::PickleKey key_;
  crypto::CryptoState state_;
};

// Takes the lock, then loads and decodes the stored state with `key`. Without a stored
// snapshot: "E2EE identity is not initialized".
Result<CryptoStateGuard> load_crypto_state(const LocalStore& store, const crypto::PickleKey& key);

// The fingerprint text of this device and the pinned `peer_device_id`: the bundle pinned in
// the state, else the device's key in its account's pinned roster. Nothing is written.
Result<std::string> load_peer_pin(const LocalStore& store, const crypto::PickleKey& key,
                                  const Uuid& peer_device_id);

// load_peer_pin again and again, each answer equal to its: the state is decoded again only
// when what the last answer came from changed (the stored snapshot, byte for byte, the key,
// the peer or the device that its account's pinned roster gives), so that an unchanged state
// costs the read of its snapshot under the lock rather than its decoding.
class PeerPinReader {
 public:
  Result<std::string> read(const LocalStore& store, const crypto::PickleKey& key,
                           const Uuid& peer_device_id);

 private:
  struct Held {
    crypto::PickleKey key;
    Uuid peer;
    std::optional<crypto::VerifiedDevice> device;
    Bytes snapshot;
    Result<std::string> answer;
  };
  std::optional<Held> held_;
};

}  // namespace zb::store
