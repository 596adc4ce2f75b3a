#pragma once

// User-presence challenges: a fresh random message that one device signs to show its user is
// present, good for one request of that device within the challenge's lifetime.

#include <cstdint>

#include "database.hpp"
#include "endpoint_support.hpp"
#include "zb/base/uuid.hpp"
#include "zb/device_trust/bytes.hpp"

namespace zb::devserver {

// Checks that `challenge_id` was issued to `device_id`, is unexpired and unused, and that
// `signature` is that device's Ed25519 signature of the challenge's message (with the signing
// key its verified transition stored), then marks it used. Run it inside the transaction of
// the request it authorizes: a request refused later rolls the mark back. 403 for every
// refusal.
Checked<void> use_presence_challenge(Database& db, const Uuid& device_id, const Uuid& challenge_id,
                                     device_trust::ByteView signature, std::int64_t now_ms);

}  // namespace zb::devserver
