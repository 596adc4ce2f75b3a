#pragma once

// This device's encryption identity: created and stored on first use, and its public key
// bundle uploaded to the server once, remembered by a local flag.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/crypto/crypto_state.hpp"
#include "zb/crypto/pickle_key.hpp"
#include "zb/net/api_client.hpp"
#include "zb/store/crypto_state.hpp"
#include "zb/store/local_store.hpp"

namespace zb::delivery {

// The `client_metadata` key whose value "1" (exactly) records an accepted upload.
inline constexpr std::string_view kIdentityPublishedKey = "e2ee_identity_published";
inline constexpr std::uint64_t kKeyUploadBodyLimit = 64 * 1024;

// A new identity for `device_id`, stored at once as the device's snapshot in place of any
// stored one. Runs under `lock`.
Result<crypto::CryptoState> create_stored_identity(const store::LocalStore& store,
                                                   const store::CryptoStateLock& lock,
                                                   const Uuid& device_id,
                                                   const crypto::PickleKey& key,
                                                   RandomSource& random);

// This device's stored identity, created and stored first when there is none; one that belongs
// to another device is refused. Runs under `lock`, so that a second thread neither creates
// another identity nor overwrites one.
Result<crypto::CryptoState> stored_or_new_identity(const store::LocalStore& store,
                                                   const store::CryptoStateLock& lock,
                                                   const Uuid& device_id,
                                                   const crypto::PickleKey& key,
                                                   RandomSource& random);

// Creates and stores the identity when none is stored, refuses one of another device, and
// PUTs "/v1/devices/{id}/keys" unless the flag says it was done. The encryption-state lock is
// held while the identity is read or created, never during the upload.
boost::asio::awaitable<Status> publish_identity_keys(
    const net::ApiClient& client, RandomSource& random = SystemRandom::instance());

}  // namespace zb::delivery
