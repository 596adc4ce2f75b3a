#pragma once

#include <string_view>

#include "zb/base/error.hpp"
#include "zb/crypto/crypto_state.hpp"
#include "zb/net/credential_store.hpp"
#include "zb/store/local_store.hpp"

namespace zb::linking {

// This device's encryption state, read under the crypto lock and decoded as a private copy once
// the lock is released; the linking tasks only sign with it and never save it. Fails with
// `none_text` when no state is stored.
Result<crypto::CryptoState> read_device_identity(const store::LocalStore& store,
                                                 const net::PickleKey& pickle_key,
                                                 std::string_view none_text);

}  // namespace zb::linking
