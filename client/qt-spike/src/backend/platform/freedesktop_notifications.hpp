#pragma once

// Toasts on the desktop's notification service (org.freedesktop.Notifications on the session
// bus), through Qt D-Bus.

#include <QtCore/QString>
#include <chrono>
#include <string>
#include <string_view>

#include "backend/platform/system_notification.hpp"

namespace zb::platform {

inline constexpr std::string_view kNotificationsService = "org.freedesktop.Notifications";
inline constexpr std::string_view kNotificationsPath = "/org/freedesktop/Notifications";
inline constexpr std::string_view kNotificationsInterface = "org.freedesktop.Notifications";
inline constexpr std::string_view kNotificationAppName = "Zembrik";
inline constexpr std::string_view kNotificationDesktopEntry = "zembrik";
inline constexpr std::string_view kMessageCategory = "im.received";
inline constexpr std::string_view kCallCategory = "call.incoming";
// The service's "body-markup" capability: it reads the body as markup.
inline constexpr std::string_view kBodyMarkupCapability = "body-markup";
// How long the desktop shows a toast: a short one.
inline constexpr int kToastExpiryMs = 7000;
// The most a toast waits for the service; past it the toast is dropped.
inline constexpr std::chrono::milliseconds kNotificationServiceTimeout{5000};

// The body as the service gets it: with the markup capability, "&", "<" and ">" become
// character references, so a peer's text cannot become markup, a link or a remote image.
QString notification_body(std::string_view body, bool service_reads_markup);

// Asks the service for its capabilities, then sends one Notify: the application name, no
// replaced toast, no icon, the title as summary, the body, no actions, the hints
// "suppress-sound" (the program plays its own), "category" (a call's or a message's) and
// "desktop-entry", and the short expiry. Without a session bus or the service, or when the
// service does not answer within `timeout` (both calls together), the toast is dropped.
class FreedesktopToastPresenter final : public ToastPresenter {
 public:
  explicit FreedesktopToastPresenter(
      std::chrono::milliseconds timeout = kNotificationServiceTimeout)
      : timeout_(timeout) {}
  void show(const sync::Toast& toast) override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace zb::platform
