/*
 * Shows a toast with two blocking session-bus calls: GetCapabilities first, since its answer
 * decides whether the body is escaped, then Notify. One mutex covers both calls and one deadline
 * bounds their sum. A missing bus or a failed first call ends the work without telling the caller.
 */
#include "backend/platform/freedesktop_notifications.hpp"

#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <algorithm>
#include <mutex>

#include "backend/text/html_escape.hpp"

namespace zb::platform {
namespace {

QString latin1(std::string_view text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

QString utf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QDBusMessage notifications_call(const char* method) {
  return QDBusMessage::createMethodCall(latin1(kNotificationsService), latin1(kNotificationsPath),
                                        latin1(kNotificationsInterface),
                                        QString::fromLatin1(method));
}

}  // namespace

QString notification_body(std::string_view body, bool service_reads_markup) {
  if (!service_reads_markup) return utf8(body);
  return utf8(text::html_escaped(body, text::HtmlEscape::text));
}

void FreedesktopToastPresenter::show(const sync::Toast& toast) {
  // Toasts of different threads are shown one at a time, ordered by a lock that
  // ThreadSanitizer sees rather than by Qt D-Bus's own inside the uninstrumented library.
  static std::mutex showing;
  const std::lock_guard lock(showing);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // Taken after the lock, so time spent waiting for another thread's toast does not count against
  // this one.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  // The time left for the next call; Qt D-Bus takes at least one millisecond.
  const auto remaining_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A passed deadline would give a negative number, and Qt D-Bus reads -1 as its own default
    // timeout, far longer than intended.
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 1));
  };

  const QDBusMessage capabilities =
      bus.call(notifications_call("GetCapabilities"), QDBus::Block, remaining_ms());
  if (capabilities.type() != QDBusMessage::ReplyMessage) return;
  // A reply without arguments gives an empty list here, so the body is sent unescaped as for a
  // plain-text service.
  const bool markup = capabilities.arguments().value(0).toStringList().contains(
      latin1(kBodyMarkupCapability));

  const QVariantMap hints{
      {QStringLiteral("suppress-sound"), true},
      {QStringLiteral("category"), latin1(toast.is_call ? kCallCategory : kMessageCategory)},
      {QStringLiteral("desktop-entry"), latin1(kNotificationDesktopEntry)},
  };
  QDBusMessage notify = notifications_call("Notify");
  // Argument types form the D-Bus signature: the replaced id must be unsigned, hence 0u, and the
  // expiry a signed int.
  notify << latin1(kNotificationAppName) << 0u << QString() << utf8(toast.title)
         << notification_body(toast.body, markup) << QStringList() << hints << kToastExpiryMs;
  bus.call(notify, QDBus::Block, remaining_ms());
}

}  // namespace zb::platform
