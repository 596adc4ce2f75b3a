#pragma once

// One message row as the backend holds it for the conversation on screen. It has no JSON form;
// its one text form is the debug form, which holds the plaintext and so serves change stamps
// and tests only, never a log line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zb/base/uuid.hpp"

namespace zb::wire {

struct LocalMessage {
  Uuid client_event_id;
  Uuid sender_device_id;
  std::string body;          // the text the interface shows
  std::string content_kind;  // "text", "voice", "attachment", "call_offer", ...
  std::vector<std::uint8_t> raw_body;
  std::int64_t created_at_ms = 0;
  bool own = false;
  bool pending = false;
  bool failed = false;
  std::optional<std::string> last_error;
  bool edited = false;
  std::optional<std::int64_t> edited_at_ms;
  std::optional<std::uint64_t> server_sequence;

  friend bool operator==(const LocalMessage&, const LocalMessage&) = default;
};

// A queued row counts as failed from this many attempts on.
inline constexpr std::uint32_t kFailedAttemptCount = 10;

constexpr bool queued_row_failed(std::uint32_t attempt_count) {
  return attempt_count >= kFailedAttemptCount;
}

// "LocalMessage { client_event_id: ..., ..., server_sequence: Some(42) }": every field in
// declaration order; texts quoted and escaped, optional values as None or Some(...).
std::string local_message_debug_text(const LocalMessage& message);

}  // namespace zb::wire
