/*
 * Stands in for the desktop's notification service and for polkit on the bus whose address a test
 * passes in. The shared base opens a connection of its own, registers the object and the service
 * name, and hands each incoming call to the derived class's `answer`, which records it and
 * replies. Returning true without a reply leaves the caller waiting, while returning false makes
 * QtDBus send an error. Tests read the records back as copies taken under the mutex. Authorization
 * checks use up scripted answers in order, so `script` has to be called before the check it is
 * meant for.
 */
#include "platform/fake_bus_services.hpp"

#include <gtest/gtest.h>

#include <QtCore/QTimer>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <atomic>

namespace zb::platform::testing {
namespace {

// One entry of EnumerateActions' reply, (ssssssuuua{ss}).
struct ActionDescription {
  QString action_id;
  QString description;
  QString message;
  QString vendor_name;
  QString vendor_url;
  QString icon_name;
  uint implicit_any = 0;
  uint implicit_inactive = 0;
  uint implicit_active = 0;
  QMap<QString, QString> annotations;
};

}  // namespace
}  // namespace zb::platform::testing

// The macro specializes a Qt template and must stand in the global namespace, which is why the
// namespaces close before it and open again after it.
Q_DECLARE_METATYPE(zb::platform::testing::ActionDescription)

namespace zb::platform::testing {
namespace {

// The order written here is the order on the wire: six strings, three unsigned integers, one map.
// The begin and end calls bind them into one structure; without them the fields would go out as
// separate values.
QDBusArgument& operator<<(QDBusArgument& out, const ActionDescription& action) {
  out.beginStructure();
  out << action.action_id << action.description << action.message << action.vendor_name
      << action.vendor_url << action.icon_name << action.implicit_any << action.implicit_inactive
      << action.implicit_active << action.annotations;
  out.endStructure();
  return out;
}

// The fakes only send this type, but registering it with QtDBus takes both directions. The fields
// must be read in the order they are written.
const QDBusArgument& operator>>(const QDBusArgument& in, ActionDescription& action) {
  in.beginStructure();
  in >> action.action_id >> action.description >> action.message >> action.vendor_name >>
      action.vendor_url >> action.icon_name >> action.implicit_any >> action.implicit_inactive >>
      action.implicit_active >> action.annotations;
  in.endStructure();
  return in;
}

// polkit's value of "authentication by the user themselves".
constexpr uint kAuthSelf = 3;

}  // namespace

FakeBusService::FakeBusService(const std::string& address, const QString& service,
                               const QString& path)
    : service_(service), path_(path) {
  static std::atomic<int> made{0};
  // connectToBus returns the existing connection when a name is already in use, so the counter
  // gives each fake its own: "fake-service-1", then "fake-service-2".
  connection_name_ = QStringLiteral("fake-service-%1").arg(++made);
  QDBusConnection connection =
      QDBusConnection::connectToBus(QString::fromStdString(address), connection_name_);
  EXPECT_TRUE(connection.isConnected()) << connection.lastError().message().toStdString();
  // The object is registered before the service name, so a caller that sees the name already finds
  // the object behind it.
  EXPECT_TRUE(connection.registerVirtualObject(path_, this));
  EXPECT_TRUE(connection.registerService(service_))
      << connection.lastError().message().toStdString();
}

FakeBusService::~FakeBusService() {
  QDBusConnection connection(connection_name_);
  // The name goes first, in reverse of the constructor, so the service isn't announced without its
  // object.
  connection.unregisterService(service_);
  connection.unregisterObject(path_);
  QDBusConnection::disconnectFromBus(connection_name_);
}

bool FakeBusService::handleMessage(const QDBusMessage& message,
                                   const QDBusConnection& connection) {
  // `answer` takes a non-const reference; the copy still refers to the same connection.
  QDBusConnection replying = connection;
  return answer(message, replying);
}

FakeNotificationServer::FakeNotificationServer(const std::string& address,
                                               QStringList capabilities, Mode mode)
    : FakeBusService(address, QStringLiteral("org.freedesktop.Notifications"),
                     QStringLiteral("/org/freedesktop/Notifications")),
      capabilities_(std::move(capabilities)),
      mode_(mode) {}

bool FakeNotificationServer::answer(const QDBusMessage& message, QDBusConnection& connection) {
  const std::lock_guard lock(mutex_);
  // Counted before anything is decided, so calls left unanswered in silent mode or refused as
  // unknown show up in calls() too.
  ++calls_;
  if (mode_ == Mode::silent) return true;
  if (message.member() == QLatin1String("GetCapabilities")) {
    connection.send(message.createReply(QVariant(capabilities_)));
    return true;
  }
  // The signature stands for eight arguments, which makes the indexes 0 to 7 below valid.
  if (message.member() != QLatin1String("Notify") ||
      message.signature() != QLatin1String("susssasa{sv}i")) {
    return false;
  }
  const QVariantList arguments = message.arguments();
  // QtDBus leaves the a{sv} map undecoded as a QDBusArgument, hence the cast for the hints.
  requests_.push_back({arguments[0].toString(), arguments[1].toUInt(), arguments[2].toString(),
                       arguments[3].toString(), arguments[4].toString(),
                       arguments[5].toStringList(),
                       qdbus_cast<QVariantMap>(arguments[6].value<QDBusArgument>()),
                       arguments[7].toInt()});
  // The id is the count after the insertion: 1 for the first request, 2 for the second, never 0.
  connection.send(message.createReply(QVariant::fromValue(uint(requests_.size()))));
  return true;
}

std::vector<NotifyRequest> FakeNotificationServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

int FakeNotificationServer::calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

FakePolkitAuthority::FakePolkitAuthority(const std::string& address, QStringList registered,
                                         bool listing_fails)
    : FakeBusService(address, QStringLiteral("org.freedesktop.PolicyKit1"),
                     QStringLiteral("/org/freedesktop/PolicyKit1/Authority")),
      registered_(std::move(registered)),
      listing_fails_(listing_fails) {
  // The structure and its list are separate types to QtDBus, and both must be registered before
  // EnumerateActions can send the list.
  qDBusRegisterMetaType<ActionDescription>();
  qDBusRegisterMetaType<QList<ActionDescription>>();
}

// Queues one answer for one check; the delay runs from the arrival of that check, not from this
// call.
void FakePolkitAuthority::script(Answer answer, std::chrono::milliseconds delay) {
  const std::lock_guard lock(mutex_);
  answers_.emplace_back(answer, delay);
}

std::vector<CheckRequest> FakePolkitAuthority::checks() const {
  const std::lock_guard lock(mutex_);
  return checks_;
}

std::vector<QString> FakePolkitAuthority::cancellations() const {
  const std::lock_guard lock(mutex_);
  return cancellations_;
}

bool FakePolkitAuthority::answer(const QDBusMessage& message, QDBusConnection& connection) {
  const std::lock_guard lock(mutex_);
  if (message.member() == QLatin1String("EnumerateActions")) {
    if (listing_fails_) {
      connection.send(message.createErrorReply(
          QStringLiteral("org.freedesktop.PolicyKit1.Error.Failed"),
          QStringLiteral("the action pool is being reloaded")));
      return true;
    }
    QList<ActionDescription> actions;
    // Some other program's action first, as on a real system.
    for (const QString& id : QStringList{QStringLiteral("org.example.other")} + registered_) {
      actions.push_back({id, id, id, QStringLiteral("vendor"), QString(), QString(), kAuthSelf,
                         kAuthSelf, kAuthSelf, {{QStringLiteral("note"), QStringLiteral("x")}}});
    }
    connection.send(message.createReply(QVariant::fromValue(actions)));
    return true;
  }
  if (message.member() == QLatin1String("CancelCheckAuthorization") &&
      message.signature() == QLatin1String("s")) {
    // Only the id is noted. A reply already waiting on its timer is still sent.
    cancellations_.push_back(message.arguments().at(0).toString());
    connection.send(message.createReply());
    return true;
  }
  if (message.member() != QLatin1String("CheckAuthorization") ||
      message.signature() != QLatin1String("(sa{sv})sa{ss}us")) {
    return false;
  }
  const QVariantList arguments = message.arguments();
  CheckRequest check;
  const QDBusArgument subject = arguments[0].value<QDBusArgument>();
  // The subject is a nested structure and has to be entered before its kind and its map can be
  // read, in that order.
  subject.beginStructure();
  subject >> check.subject_kind >> check.subject;
  subject.endStructure();
  check.action_id = arguments[1].toString();
  arguments[2].value<QDBusArgument>() >> check.details;
  check.flags = arguments[3].toUInt();
  check.cancellation_id = arguments[4].toString();
  // Recorded before an answer is looked up, so a check left silent or without a script still
  // appears in checks().
  checks_.push_back(check);
  if (answers_.empty()) {
    ADD_FAILURE() << "the fake authority was asked without a scripted answer";
    return true;
  }
  // Copied rather than bound by reference, because pop_front destroys the element.
  const auto [next, delay] = answers_.front();
  answers_.pop_front();
  if (next == Answer::silent) return true;
  QDBusMessage reply;
  if (next == Answer::error) {
    reply = message.createErrorReply(
        QStringLiteral("org.freedesktop.PolicyKit1.Error.Failed"),
        QStringLiteral("Action com.tullavar.zembrik.add-trusted-device is not permitted"));
  } else {
    QDBusArgument result;
    result.beginStructure();
    // Two booleans and an empty map: authorized gives (true, false), challenge gives (false,
    // true), and another answer that gets this far gives (false, false).
    result << (next == Answer::authorized) << (next == Answer::challenge)
           << QMap<QString, QString>{};
    result.endStructure();
    reply = message.createReply(QVariant::fromValue(result));
  }
  // Replies from this thread's event loop once the delay has passed.
  QTimer::singleShot(delay, Qt::PreciseTimer,
                     [connection, reply]() mutable { connection.send(reply); });
  // The call counts as handled before its reply has gone out. The timer's lambda holds copies of
  // the connection and the reply, since the locals no longer exist when it runs.
  return true;
}

}  // namespace zb::platform::testing
