#pragma once

// Helpers of the queue tests: fixed ids and rows written straight into the queue tables.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "store_test_support.hpp"
#include "zb/base/uuid.hpp"

namespace zb::store::testing {

inline Uuid uuid(std::string_view text) {
  return Uuid::parse(text).value();
}

// The ids e0000000-0000-4000-8000-00000000000n and c0000000-0000-4000-8000-00000000000n.
inline Uuid event_id(int n) {
  return uuid(fmt::format("e0000000-0000-4000-8000-{:012d}", n));
}
inline Uuid conversation_id(int n) {
  return uuid(fmt::format("c0000000-0000-4000-8000-{:012d}", n));
}

inline Bytes bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// An outbox row as the enqueue would write it, without the decrypted copy and snapshot.
inline void insert_outbox_row(const std::filesystem::path& path, int event, int conversation,
                              std::int64_t created_at_ms, std::string_view state = "pending",
                              int attempts = 0) {
  execute(path, fmt::format("INSERT INTO outbox(client_event_id, conversation_id, event_kind,"
                            " ciphertext, state, attempt_count, next_attempt_at_ms,"
                            " created_at_ms) VALUES ('{}', '{}', 'kind', x'01', '{}', {}, {}, {})",
                            event_id(event).to_string(), conversation_id(conversation).to_string(),
                            state, attempts, created_at_ms, created_at_ms));
}

}  // namespace zb::store::testing
