/*
 * Keeps this device's encryption identity in the local store and publishes its public keys to the
 * server. `publish_identity_keys` loads or creates the identity under the crypto state lock, then
 * uploads the public bundle unless a stored marker says that this was done. The two identity
 * helpers take the lock from their caller, so that looking for a snapshot and saving a new one
 * happen within one hold.
 */
#include "zb/delivery/identity_publication.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "state_key.hpp"
#include "zb/crypto/key_bundle.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/store/crypto_state.hpp"
#include "zb/wire/records/delivery.hpp"

namespace zb::delivery {

// The identity is returned only after its encoded snapshot is saved, so a caller never works with
// keys that the store lacks. It does not look for an existing snapshot itself.
Result<crypto::CryptoState> create_stored_identity(const store::LocalStore& store,
                                                   const store::CryptoStateLock& lock,
                                                   const Uuid& device_id,
                                                   const crypto::PickleKey& key,
                                                   RandomSource& random) {
  auto state = crypto::generate_device_key_bundle(device_id, random);
  if (!state) return std::unexpected(std::move(state.error()));
  auto encoded = crypto::encode_crypto_snapshot(*state, key);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  if (auto saved = store::save_crypto_snapshot(store, lock, *encoded); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return state;
}

Result<crypto::CryptoState> stored_or_new_identity(const store::LocalStore& store,
                                                   const store::CryptoStateLock& lock,
                                                   const Uuid& device_id,
                                                   const crypto::PickleKey& key,
                                                   RandomSource& random) {
  auto snapshot = store::load_crypto_snapshot(store, lock);
  // A failed load is not the same as an empty store: only the latter leads to a new identity.
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (!snapshot->has_value()) return create_stored_identity(store, lock, device_id, key, random);
  auto state = crypto::decode_crypto_snapshot(**snapshot, key);
  // A snapshot that does not decode with this key is reported and left in place, not replaced by
  // fresh keys.
  if (!state) return state;
  if (state->device_id != device_id) return fail("stored E2EE identity belongs to another device");
  return state;
}

namespace {

// The public bundle's JSON text of this device's identity. The lock is released on return,
// before anything goes over the network.
Result<std::string> own_public_bundle(const store::LocalStore& store, const net::ApiClient& client,
                                      RandomSource& random) {
  auto key = detail::state_key_of(client);
  if (!key) return std::unexpected(std::move(key.error()));
  // Taken before the load and held through a possible save, so that two holders cannot both find
  // the store empty and create different identities.
  auto lock = store::CryptoStateLock::acquire();
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto state = stored_or_new_identity(store, *lock, client.device_id, *key, random);
  if (!state) return std::unexpected(std::move(state.error()));
  return crypto::encode_public_key_bundle(*state);
}

}  // namespace

boost::asio::awaitable<Status> publish_identity_keys(const net::ApiClient& client,
                                                     RandomSource& random) {
  const store::LocalStore store{client.db_path};
  // Runs before the marker is read, so even a call that has nothing to upload makes sure that the
  // identity exists and can be read.
  auto bundle_text = own_public_bundle(store, client, random);
  if (!bundle_text) co_return std::unexpected(std::move(bundle_text.error()));
  auto published = store::get_client_metadata(store, kIdentityPublishedKey);
  if (!published) co_return std::unexpected(std::move(published.error()));
  if (*published == "1") co_return Status{};

  auto request = net::authorized_request(
      client, net::HttpMethod::put, fmt::format("/v1/devices/{}/keys", client.device_id.to_string()));
  wire::json_body_key_bundle(request, wire::KeyBundleUpload::of_bundle_text(*bundle_text));
  // Copied now because the request is moved into `send`, and the error text below still needs the
  // address.
  const std::string url = request.url();
  auto response = co_await client.http_client->send(std::move(request), kKeyUploadBodyLimit);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status >= 400 && response->status <= 599) {
    co_return fail(fmt::format("HTTP status {} from PUT {}", response->status, url));
  }
  // Written last: if the upload or this write fails, the marker stays unset and the next call
  // sends the stored identity's bundle again.
  co_return store::set_client_metadata(store, kIdentityPublishedKey, "1");
}

}  // namespace zb::delivery
