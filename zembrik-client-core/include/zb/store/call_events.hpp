#pragma once

// The call offers and call controls among the newest numbered events of every conversation,
// for finding a call that rings in a conversation the interface does not show.

#include <cstdint>
#include <string>
#include <vector>

#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/store/local_store.hpp"

namespace zb::store {

// How many of the newest numbered events the search looks at.
inline constexpr std::uint32_t kRecentCallEventWindow = 500;

struct RecentCallEvent {
  std::uint64_t server_sequence = 0;
  Uuid conversation_id;
  Uuid sender_device_id;
  Uuid client_event_id;
  std::string content_kind;  // "call_offer" or another kind beginning with "call_"
  std::vector<std::uint8_t> plaintext;

  friend bool operator==(const RecentCallEvent&, const RecentCallEvent&) = default;
};

// The decrypted events of a content kind beginning with "call_" among the newest 500 cached
// events numbered by the server (local-only events are never among them), newest first.
Result<std::vector<RecentCallEvent>> list_recent_call_events(const LocalStore& store);

}  // namespace zb::store
