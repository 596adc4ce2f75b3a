#pragma once

// Messages that exist only on this device (the saved-messages conversation): cached events of
// their own kind and sequence range, stored with their plaintext and never sent.

#include <cstdint>
#include <span>
#include <string_view>

#include "zb/base/clock.hpp"
#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/base/uuid.hpp"
#include "zb/store/local_store.hpp"

namespace zb::store {

inline constexpr std::string_view kLocalMessageEventKind = "saved.local.v1";
// Local sequences start here, above every server sequence, and are counted across all
// conversations of the store.
inline constexpr std::int64_t kFirstLocalSequence = 9'000'000'000'000'000'000;

// Stores a local-only message in one immediate transaction: the next local sequence, a new
// random id, the current time, the cached event with its summary and the decrypted copy.
// The content kind (1..=64 bytes, not blank) is kept untrimmed; the payload holds
// 1..=262144 bytes. Returns the new id.
Result<Uuid> append_local_message(const LocalStore& store, const Uuid& conversation_id,
                                  const Uuid& sender_device_id, std::string_view content_kind,
                                  std::span<const std::uint8_t> payload,
                                  const Clock& clock = SystemClock::instance(),
                                  RandomSource& random = SystemRandom::instance());

}  // namespace zb::store
