#include "backend/platform/polkit_consent_gate.hpp"

#include <unistd.h>

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariantMap>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusError>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>

namespace zb::platform {
namespace {

// How long the listing of the actions may take; it asks nothing of the user.
constexpr int kListingTimeoutMs = 25'000;
// The field of the start time, counted from the state field that follows the command name.
constexpr int kStartTimeAfterState = 19;

QString latin1(std::string_view text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

QDBusMessage authority_call(const char* method) {
  return QDBusMessage::createMethodCall(latin1(kPolkitService), latin1(kPolkitPath),
                                        latin1(kPolkitInterface), QString::fromLatin1(method));
}

// A D-Bus error as the user reads it: its message, a blank and its name in parentheses; the
// name alone when there is no message.
std::string error_text(const QDBusMessage& reply) {
  const std::string name = reply.errorName().toStdString();
  const std::string message = reply.errorMessage().toStdString();
  if (message.empty()) return name;
  return message + " (" + name + ")";
}

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

// True when the error means that nobody answers for the authority.
bool authority_missing(const QDBusMessage& reply) {
  const QDBusError::ErrorType type = QDBusError(reply).type();
  return type == QDBusError::ServiceUnknown || type == QDBusError::Disconnected ||
         reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

// Calls `handle` with the reply to `call` once it has come, on this thread.
void on_reply(const QDBusPendingCall& call, std::function<void(const QDBusMessage&)> handle) {
  auto* watcher = new QDBusPendingCallWatcher(call);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [handle = std::move(handle)](QDBusPendingCallWatcher* finished) {
                     handle(finished->reply());
                     finished->deleteLater();
                   });
}

// Whether the authority's listing `reply` holds `action_id`, or the text of why that could not
// be learnt.
std::expected<bool, std::string> action_registered(const QDBusMessage& reply,
                                                   std::string_view action_id) {
  if (reply.type() != QDBusMessage::ReplyMessage) {
    if (authority_missing(reply)) return false;
    return std::unexpected(error_text(reply));
  }
  if (reply.signature() != QLatin1String("a(ssssssuuua{ss})")) {
    return std::unexpected("unexpected reply signature " + reply.signature().toStdString());
  }
  const QDBusArgument actions = reply.arguments().at(0).value<QDBusArgument>();
  const QString wanted = latin1(action_id);
  bool found = false;
  actions.beginArray();
  while (!actions.atEnd()) {
    QString id;
    actions.beginStructure();
    actions >> id;
    actions.endStructure();
    found = found || id == wanted;
  }
  actions.endArray();
  return found;
}

// The subject (sa{sv}) of a "unix-process": pid, start time and uid.
QDBusArgument process_subject(std::uint64_t start_time) {
  QDBusArgument subject;
  subject.beginStructure();
  subject << QStringLiteral("unix-process")
          << QVariantMap{
                 {QStringLiteral("pid"), QVariant::fromValue(static_cast<quint32>(::getpid()))},
                 {QStringLiteral("start-time"), QVariant::fromValue(quint64{start_time})},
                 {QStringLiteral("uid"), QVariant::fromValue(static_cast<qint32>(::getuid()))},
             };
  subject.endStructure();
  return subject;
}

// The authority's answer to a check, read from its `reply`.
ConsentResult read_check_reply(const QDBusMessage& reply) {
  if (reply.type() != QDBusMessage::ReplyMessage) {
    return refuse(std::string(kConsentVerificationFailed) + error_text(reply));
  }
  if (reply.signature() != QLatin1String("(bba{ss})")) {
    return refuse(std::string(kConsentVerificationFailed) + "unexpected reply signature " +
                  reply.signature().toStdString());
  }
  const QDBusArgument result = reply.arguments().at(0).value<QDBusArgument>();
  bool authorized = false;
  bool challenge = false;
  result.beginStructure();
  result >> authorized >> challenge;
  result.endStructure();
  if (!authorized) return refuse(kConsentNotVerified);
  return {};
}

// Whether the check ended because nobody answered within its bound.
bool went_unanswered(const QDBusMessage& reply) {
  const QDBusError::ErrorType type = QDBusError(reply).type();
  return reply.type() == QDBusMessage::ErrorMessage &&
         (type == QDBusError::NoReply || type == QDBusError::Timeout ||
          type == QDBusError::TimedOut);
}

// A cancellation id that no other check of this process uses.
QString new_cancellation_id() {
  static std::atomic<std::uint64_t> made{0};
  return QStringLiteral("zembrik-%1-%2").arg(::getpid()).arg(++made);
}

void check_authorization(QDBusConnection bus, std::string_view action_id,
                         std::chrono::milliseconds bound, ConsentAnswer answer) {
  const auto start_time = process_start_time();
  if (!start_time) {
    return answer(refuse(std::string(kConsentVerificationFailed) +
                         "the start time of this process cannot be read"));
  }
  QDBusArgument no_details;
  no_details.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
  no_details.endMap();
  const QString cancellation_id = new_cancellation_id();
  QDBusMessage check = authority_call("CheckAuthorization");
  check << QVariant::fromValue(process_subject(*start_time)) << latin1(action_id)
        << QVariant::fromValue(no_details) << kPolkitAllowUserInteraction << cancellation_id;
  const int timeout_ms = static_cast<int>(
      std::min<std::int64_t>(bound.count(), std::numeric_limits<int>::max()));
  on_reply(bus.asyncCall(check, timeout_ms),
           [bus, cancellation_id, answer = std::move(answer)](const QDBusMessage& reply) mutable {
             if (went_unanswered(reply)) {
               QDBusMessage cancel = authority_call("CancelCheckAuthorization");
               cancel << cancellation_id;
               bus.send(cancel);
               return answer(refuse(kConsentNotVerified));
             }
             answer(read_check_reply(reply));
           });
}

}  // namespace

std::optional<std::uint64_t> process_start_time() {
  std::ifstream file("/proc/self/stat");
  const std::string stat{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // The command name in parentheses may hold blanks and parentheses; the fields follow the
  // last ')'.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::size_t at = name_end + 1;
  for (int field = 0; field <= kStartTimeAfterState; ++field) {
    at = stat.find_first_not_of(' ', at);
    if (at == std::string::npos) return std::nullopt;
    if (field == kStartTimeAfterState) break;
    at = stat.find(' ', at);
    if (at == std::string::npos) return std::nullopt;
  }
  std::uint64_t start_time = 0;
  const char* end = stat.data() + stat.size();
  const auto [stop, failure] = std::from_chars(stat.data() + at, end, start_time);
  if (failure != std::errc() || (stop != end && *stop != ' ')) return std::nullopt;
  return start_time;
}

void PolkitConsentGate::require_windows_hello(std::string_view prompt, ConsentAnswer answer) {
  const auto action_id = consent_action_for(prompt);
  if (!action_id) return answer(refuse(kConsentUnavailable));
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return answer(refuse(kConsentUnavailable));
  QDBusMessage list = authority_call("EnumerateActions");
  list << QString();
  on_reply(bus.asyncCall(list, kListingTimeoutMs),
           [bus, action_id = *action_id, bound = bound_,
            answer = std::move(answer)](const QDBusMessage& listing) mutable {
             const auto registered = action_registered(listing, action_id);
             if (!registered) {
               return answer(
                   refuse(std::string(kConsentAvailabilityFailed) + registered.error()));
             }
             if (!*registered) return answer(refuse(kConsentUnavailable));
             check_authorization(bus, action_id, bound, std::move(answer));
           });
}

ConsentGate& polkit_consent_gate() {
  static PolkitConsentGate gate;
  return gate;
}

}  // namespace zb::platform
