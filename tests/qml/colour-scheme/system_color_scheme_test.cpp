// The desktop's colour scheme as the window's palette reads it: the portal's appearance
// setting while it states a preference, followed live, else the application palette.

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVariant>
#include <QtGui/QGuiApplication>
#include <QtGui/QPalette>
#include <memory>
#include <optional>

#include "backend/session_keyring.hpp"
#include "shell/system_color_scheme.hpp"

namespace zb::shell {
namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");

// The portal's settings interface with one scripted answer for every Read.
class FakePortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  // What Read answers: the value of the setting, which the reply wraps in one more variant.
  QDBusVariant answer;
  // Counts the Read calls that arrived, which scheme() waits on. A test that starts several
  // clients has to set it back to zero, or the wait ends on an earlier client's call.
  int reads = 0;

 public Q_SLOTS:
  QDBusVariant Read(const QString& name_space, const QString& key) {
    ++reads;
    EXPECT_EQ(name_space, QStringLiteral("org.freedesktop.appearance"));
    EXPECT_EQ(key, QStringLiteral("color-scheme"));
    return answer;
  }
};

// Two variants lie around the number: the outer one is the reply value of Read, the inner one its
// content. The argument must stay unsigned, as a signed number is one of the malformed answers
// tested below. In these tests 1 prefers dark, 2 prefers light and 0 states no preference.
QDBusVariant nested(uint value) {
  return QDBusVariant(QVariant::fromValue(QDBusVariant(value)));
}

// Runs the event loop in slices of up to 10 ms until `done` holds, and gives up after 5 seconds.
// The condition is checked first, so one that already holds returns true without handling any
// event.
template <class Done>
bool spin_until(Done done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 5000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

void set_window_colour(const QColor& colour) {
  QPalette palette = QGuiApplication::palette();
  palette.setColor(QPalette::Window, colour);
  QGuiApplication::setPalette(palette);
}

// Counts the messages Qt logs while it lives.
class LogCounter {
 public:
  // Qt takes a plain function as its handler, so the count is static and shared; two counters
  // alive at once would disturb each other. The former handler is kept for the destructor to put
  // back.
  LogCounter() { previous_ = qInstallMessageHandler(&LogCounter::count); count_ = 0; }
  ~LogCounter() { qInstallMessageHandler(previous_); }
  int count() const { return count_; }

 private:
  static void count(QtMsgType, const QMessageLogContext&, const QString&) { ++count_; }
  static inline int count_ = 0;
  QtMessageHandler previous_;
};

class SystemColorSchemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = test::SessionKeyring::start(test::SessionKeyring::Services::bus_only);
    ASSERT_TRUE(started.has_value());
    bus_ = std::move(*started);
    set_window_colour(Qt::white);
  }

  // Qt keeps a named connection until it is disconnected and hands it out again for the same name.
  // Without this the next test would get a connection to the previous test's bus. The palette
  // belongs to the whole application and is set back for the same reason.
  void TearDown() override {
    QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    set_window_colour(Qt::white);
  }

  QDBusConnection connect(const QString& name) {
    return QDBusConnection::connectToBus(QString::fromStdString(bus_->bus_address()), name);
  }

  // Puts the fake portal on the bus under the portal's name.
  void start_portal() {
    QDBusConnection portal_bus = connect(QStringLiteral("portal"));
    ASSERT_TRUE(portal_bus.isConnected());
    // The object is registered before the service name, so a client that finds the name on the bus
    // also finds the object behind it.
    ASSERT_TRUE(portal_bus.registerObject(kPortalPath, &portal_, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(portal_bus.registerService(kPortalService));
  }

  // The signal wraps its value in one variant, where the reply to Read has two. It goes out on the
  // connection named "portal", so start_portal() must have run before.
  void portal_changes_to(uint value) {
    QDBusMessage signal =
        QDBusMessage::createSignal(kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"));
    signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
           << QVariant::fromValue(QDBusVariant(value));
    ASSERT_TRUE(QDBusConnection(QStringLiteral("portal")).send(signal));
  }

  std::unique_ptr<SystemColorScheme> scheme() {
    auto scheme = std::make_unique<SystemColorScheme>(connect(QStringLiteral("client")));
    // Waits for the request to arrive, not for its answer to be handled, so tests still spin on
    // dark() afterwards. Without a portal no Read can be counted, and portal_registered_ set to
    // false skips the wait.
    EXPECT_TRUE(spin_until([&] { return portal_.reads > 0 || !portal_registered_; }));
    return scheme;
  }

  std::unique_ptr<test::SessionKeyring> bus_;
  FakePortal portal_;
  bool portal_registered_ = true;
};

TEST_F(SystemColorSchemeTest, APortalThatPrefersDarkGivesDarkAndASettingChangeFollowsAtOnce) {
  portal_.answer = nested(1);
  start_portal();
  const auto followed = scheme();
  EXPECT_TRUE(spin_until([&] { return followed->dark(); }));

  // Counting starts once the first answer has been taken in, so the single change expected below
  // is the one from dark to light.
  int changes = 0;
  QObject::connect(followed.get(), &SystemColorScheme::darkChanged, [&] { ++changes; });
  portal_changes_to(2);
  EXPECT_TRUE(spin_until([&] { return !followed->dark(); }));
  EXPECT_EQ(changes, 1);
  portal_changes_to(1);
  EXPECT_TRUE(spin_until([&] { return followed->dark(); }));
}

TEST_F(SystemColorSchemeTest, APortalPreferenceOutranksThePalette) {
  portal_.answer = nested(2);
  start_portal();
  // The palette is dark while the portal prefers light, so a light result can only come from the
  // portal.
  set_window_colour(QColor(0x10, 0x10, 0x18));
  const auto followed = scheme();
  EXPECT_TRUE(spin_until([&] { return !followed->dark(); }));
  set_window_colour(QColor(0x08, 0x08, 0x08));
  QCoreApplication::processEvents();
  EXPECT_FALSE(followed->dark());
}

TEST_F(SystemColorSchemeTest, WithoutAPortalOrAPreferenceThePaletteDecidesAndIsFollowed) {
  for (const bool with_portal : {false, true}) {
    SCOPED_TRACE(with_portal ? "no preference" : "no portal");
    portal_registered_ = with_portal;
    portal_.answer = nested(0);
    if (with_portal) start_portal();
    set_window_colour(QColor(0x12, 0x1B, 0x2B));
    const auto followed = scheme();
    // The portal's answer (or the bus's error) arrives and leaves the palette in charge.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(followed->dark());
    set_window_colour(QColor(0xF5, 0xF7, 0xFB));
    EXPECT_TRUE(spin_until([&] { return !followed->dark(); }));
    set_window_colour(QColor(0x0C, 0x12, 0x20));
    EXPECT_TRUE(spin_until([&] { return followed->dark(); }));
    // The next pass connects under the same names and needs new connections.
    QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
  }
}

TEST_F(SystemColorSchemeTest, AMalformedAnswerCountsAsLightAndLogsNothing) {
  const std::pair<const char*, QDBusVariant> answers[] = {
      {"a text", QDBusVariant(QVariant::fromValue(QDBusVariant(QStringLiteral("dark"))))},
      {"a signed number", QDBusVariant(QVariant::fromValue(QDBusVariant(1)))},
      {"three variants deep", QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(
                         QDBusVariant(1U)))))},
      {"a number out of range", nested(7)},
  };
  for (const auto& [what, answer] : answers) {
    SCOPED_TRACE(what);
    portal_.answer = answer;
    portal_.reads = 0;
    start_portal();
    // The palette is dark, so a light result shows that the malformed answer itself was counted as
    // light and that the palette did not step in.
    set_window_colour(QColor(0x0C, 0x12, 0x20));
    // Created before the client, so that messages logged while the answer is read are counted too.
    LogCounter log;
    const auto followed = scheme();
    EXPECT_TRUE(spin_until([&] { return !followed->dark(); }));
    EXPECT_EQ(log.count(), 0);
    QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
  }
}

TEST_F(SystemColorSchemeTest, AnOverrideStopsFollowingTheDesktop) {
  portal_.answer = nested(1);
  start_portal();
  const auto followed = scheme();
  EXPECT_TRUE(spin_until([&] { return followed->dark(); }));
  followed->override_dark(false);
  EXPECT_FALSE(followed->dark());
  // Both sources now ask for dark, the portal by signal and the palette by its colour. The rounds
  // below give either one time to break through the override.
  portal_changes_to(1);
  set_window_colour(QColor(0x0C, 0x12, 0x20));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_FALSE(followed->dark());
}

}  // namespace
}  // namespace zb::shell

#include "system_color_scheme_test.moc"
