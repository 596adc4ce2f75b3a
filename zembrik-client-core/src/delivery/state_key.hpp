#pragma once

#include "zb/crypto/pickle_key.hpp"
#include "zb/net/api_client.hpp"

namespace zb::delivery::detail {

// The client's encryption-state key in the form the encryption library takes.
inline Result<crypto::PickleKey> state_key_of(const net::ApiClient& client) {
  return crypto::PickleKey::from_bytes(client.pickle_key);
}

}  // namespace zb::delivery::detail
