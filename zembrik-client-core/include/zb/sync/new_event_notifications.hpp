#pragma once

// The notification step of a pass: while the window is hidden, one toast and one sound for
// every new message or incoming call from another device, as the preferences allow.

#include <atomic>
#include <string>
#include <string_view>

#include "zb/base/uuid.hpp"
#include "zb/store/local_store.hpp"

namespace zb::sync {

inline constexpr std::string_view kNotificationsEnabledKey = "notifications_enabled";
inline constexpr std::string_view kNotificationPreviewsKey = "notification_previews";
inline constexpr std::string_view kCallOfferKind = "call_offer";
inline constexpr std::string_view kTextKind = "text";
inline constexpr std::string_view kIncomingCallTitle = "Входящий звонок · ";
inline constexpr std::string_view kIncomingCallBody = "Откройте Zembrik, чтобы ответить";
inline constexpr std::size_t kToastBodyChars = 180;

struct Toast {
  std::string title;
  std::string body;
  bool is_call = false;  // an incoming call's toast, which the desktop may show as one
  friend bool operator==(const Toast&, const Toast&) = default;
};

// The system's toasts and interface sounds. Both return at once; their failures stay theirs.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void show_toast(Toast toast) = 0;
  virtual void play_sound(std::string_view kind) = 0;
};

// Takes the next new messages (moving the notification cursor past them) and, for each one
// while `window_visible` reads false, raises its toast and sound: a call offer always rings;
// a message only with "notifications_enabled" on, and with "notification_previews" off its
// toast carries no text. Cannot fail: a store failure raises nothing.
void notify_new_events(const store::LocalStore& store, const Uuid& device_id,
                       const std::atomic<bool>& window_visible, Notifier& notifier);

}  // namespace zb::sync
