/*
 * Turns a batch of new notifications from the store into toasts and sounds. notify_new_events
 * takes the batch, reads the two preferences once and decides for each item whether it is shown,
 * while message_toast picks the text of an ordinary message. If the batch cannot be taken, nothing
 * is shown and no error is reported.
 */
#include "zb/sync/new_event_notifications.hpp"

#include "zb/base/utf8.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/store/message_preview.hpp"
#include "zb/store/notifications.hpp"
#include "zb/wire/records/sync.hpp"

namespace zb::sync {
namespace {

// A text shows its first characters; any other kind shows the store's preview text, never
// the raw content record (an attachment's holds its key).
Toast message_toast(const store::MessageNotification& item, bool previews) {
  if (!previews) return {item.title, ""};
  // Cutting by code points keeps a multi-byte character from being split at the limit.
  if (item.content_kind == kTextKind) {
    return {item.title, std::string(first_code_points(item.text, kToastBodyChars))};
  }
  const std::string preview = store::message_preview_text(
      wire::kDirectEventKind, item.content_kind,
      {reinterpret_cast<const std::uint8_t*>(item.text.data()), item.text.size()}, true, false);
  return {item.title, std::string(first_code_points(preview, kToastBodyChars))};
}

}  // namespace

void notify_new_events(const store::LocalStore& store, const Uuid& device_id,
                       const std::atomic<bool>& window_visible, Notifier& notifier) {
  auto items = store::take_new_notifications(store, device_id, store::kMaxNotificationBatch);
  if (!items) return;
  const bool enabled = store::load_bool_preference(store, kNotificationsEnabledKey);
  const bool previews = store::load_bool_preference(store, kNotificationPreviewsKey);
  for (const store::MessageNotification& item : *items) {
    // Read again for each item, so a window that becomes visible midway silences the rest of the
    // batch.
    if (window_visible.load()) continue;
    // Tested before the preference, so an incoming call still rings when message notifications are
    // turned off.
    if (item.content_kind == kCallOfferKind) {
      notifier.show_toast(
          {std::string(kIncomingCallTitle) + item.title, std::string(kIncomingCallBody), true});
      notifier.play_sound("call_ring");
    } else if (enabled) {
      notifier.show_toast(message_toast(item, previews));
      notifier.play_sound("message_in");
    }
  }
}

}  // namespace zb::sync
