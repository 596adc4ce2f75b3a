#pragma once

// New messages handed out once each for notification, behind a cursor kept in the store.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/store/local_store.hpp"
#include "zb/store/sqlite.hpp"

namespace zb::store {

inline constexpr std::string_view kNotificationCursorKey = "notification_event_order";
inline constexpr std::string_view kLateNotificationsKey = "notification_late_events";
inline constexpr std::uint32_t kMaxNotificationBatch = 100;

struct MessageNotification {
  Uuid client_event_id;
  std::string title;         // the conversation's title
  std::string content_kind;
  std::string text;          // the plaintext as UTF-8, malformed units replaced by U+FFFD

  friend bool operator==(const MessageNotification&, const MessageNotification&) = default;
};

// The decrypted messages of known conversations from other devices than `local_device_id`
// after the cursor, at most `limit` (clamped to 1..=100) in server order, and moves the cursor
// past them, in one immediate transaction. Messages held as late come first, each once.
Result<std::vector<MessageNotification>> take_new_notifications(const LocalStore& store,
                                                                const Uuid& local_device_id,
                                                                std::uint32_t limit);

// Inside the caller's transaction, holds as late the given freshly decrypted events that the
// cursor has already passed (an event can stay undecrypted while later ones are handed out),
// so that the next take still hands each of them out once.
Status hold_late_notifications(sqlite::Connection& connection,
                               std::span<const Uuid> client_event_ids);

}  // namespace zb::store
