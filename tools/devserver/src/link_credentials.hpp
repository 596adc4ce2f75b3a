#pragma once

// The bootstrap credential of an approved device link. The server keeps only its hash, so a
// repeated approval makes the same credential again from the link id and the approval's
// idempotency key, under a key of the server's own.

#include <array>
#include <cstdint>
#include <filesystem>

#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/base/uuid.hpp"

namespace zb::devserver {

using LinkCredentialKey = std::array<std::uint8_t, 32>;

// "link-credential-key" in the data folder beside the CA key, readable by its owner only: 32
// random bytes made on first use and kept from then on.
Result<LinkCredentialKey> link_credential_key(const std::filesystem::path& data_dir,
                                              RandomSource& random);

// HMAC-SHA-256 under `key` over the link id and the idempotency key.
std::array<std::uint8_t, 32> derive_bootstrap_credential(const LinkCredentialKey& key,
                                                         const Uuid& link_id,
                                                         const Uuid& idempotency_key);

}  // namespace zb::devserver
