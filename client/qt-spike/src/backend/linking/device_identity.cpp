/*
 * Reads the device's encryption state in two stages, a short load under the lock and a decode
 * after it, with the raw snapshot passed from one to the other.
 */
#include "backend/linking/device_identity.hpp"

#include <optional>
#include <string>
#include <utility>

#include "zb/store/crypto_state.hpp"

namespace zb::linking {

Result<crypto::CryptoState> read_device_identity(const store::LocalStore& store,
                                                 const net::PickleKey& pickle_key,
                                                 std::string_view none_text) {
  // Declared outside the block so that the bytes outlive the lock.
  std::optional<Bytes> snapshot;
  {
    auto lock = store::CryptoStateLock::acquire();
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto loaded = store::load_crypto_snapshot(store, *lock);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    snapshot = std::move(*loaded);
  }
  // Having no snapshot is not a load error: the load succeeds with an empty optional, and the
  // caller's text names the case.
  if (!snapshot) return fail(std::string(none_text));
  auto key = crypto::PickleKey::from_bytes(pickle_key);
  if (!key) return std::unexpected(std::move(key.error()));
  return crypto::decode_crypto_snapshot(*snapshot, *key);
}

}  // namespace zb::linking
