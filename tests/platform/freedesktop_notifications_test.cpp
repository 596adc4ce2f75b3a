// The desktop presenter against a fake notification server on the private session bus: the
// arguments and hints of Notify, the escaping of a body the server reads as markup, and the
// bound on a missing or silent server.

#include <gtest/gtest.h>

#include <chrono>

#include "backend/platform/freedesktop_notifications.hpp"
#include "platform/fake_bus_services.hpp"
#include "platform/private_bus.hpp"

namespace zb::platform::testing {
namespace {

using std::chrono::milliseconds;

const QString kHostileBody = QStringLiteral("<b>x</b> <img src=http://127.0.0.1/>");

// Shows `toast` through a presenter with `timeout`, serving the fakes meanwhile; how long
// it took.
milliseconds show(const sync::Toast& toast, milliseconds timeout = kNotificationServiceTimeout) {
  return run_while_serving([&] {
    const auto started = std::chrono::steady_clock::now();
    FreedesktopToastPresenter(timeout).show(toast);
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
  });
}

TEST(FreedesktopNotifications, NotifyCarriesTheToastAndItsHints) {
  FakeNotificationServer server(private_bus_address(), {QStringLiteral("body")});
  show({"Team", "привет", false});
  show({"Входящий звонок · Team", "Откройте Zembrik, чтобы ответить", true});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const NotifyRequest& request : requests) {
    EXPECT_EQ(request.app_name, QStringLiteral("Zembrik"));
    EXPECT_EQ(request.replaces_id, 0u);
    EXPECT_EQ(request.app_icon, QString());
    EXPECT_TRUE(request.actions.isEmpty());
    EXPECT_EQ(request.expire_timeout, 7000);
    EXPECT_EQ(request.hints.value(QStringLiteral("suppress-sound")), QVariant(true));
    EXPECT_EQ(request.hints.value(QStringLiteral("desktop-entry")), QVariant("zembrik"));
    EXPECT_EQ(request.hints.size(), 3);
  }
  EXPECT_EQ(requests[0].summary, QStringLiteral("Team"));
  EXPECT_EQ(requests[0].body, QStringLiteral("привет"));
  EXPECT_EQ(requests[0].hints.value(QStringLiteral("category")), QVariant("im.received"));
  EXPECT_EQ(requests[1].summary, QStringLiteral("Входящий звонок · Team"));
  EXPECT_EQ(requests[1].body, QStringLiteral("Откройте Zembrik, чтобы ответить"));
  EXPECT_EQ(requests[1].hints.value(QStringLiteral("category")), QVariant("call.incoming"));
}

TEST(FreedesktopNotifications, ABodyIsEscapedOnlyForAServerThatReadsMarkup) {
  const std::string body = kHostileBody.toStdString() + " & <a href=x>y</a>";
  struct Case {
    const char* name;
    QStringList capabilities;
    QString expected;
  };
  const std::vector<Case> cases = {
      {"markup", {QStringLiteral("body"), QStringLiteral("body-markup")},
       QStringLiteral("&lt;b&gt;x&lt;/b&gt; &lt;img src=http://127.0.0.1/&gt; &amp; "
                      "&lt;a href=x&gt;y&lt;/a&gt;")},
      {"plain text", {QStringLiteral("body"), QStringLiteral("body-hyperlinks")},
       QString::fromStdString(body)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNotificationServer server(private_bus_address(), c.capabilities);
    show({"<i>Team</i>", body, false});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, c.expected);
    // The summary is never markup.
    EXPECT_EQ(requests[0].summary, QStringLiteral("<i>Team</i>"));
  }
}

TEST(FreedesktopNotifications, AMissingOrSilentServerEndsTheToastWithinItsBound) {
  // Nobody owns the name: the bus answers at once.
  EXPECT_LT(show({"Team", "nobody listens", false}), milliseconds(2000));

  FakeNotificationServer silent(private_bus_address(), {}, FakeNotificationServer::Mode::silent);
  const milliseconds bound(300);
  const milliseconds took = show({"Team", "nobody answers", false}, bound);
  // The bus library's timer may fire a little early.
  EXPECT_GE(took, bound / 2);
  EXPECT_LT(took, bound + milliseconds(1500));
  // The capabilities were asked and never answered, so no Notify followed.
  EXPECT_EQ(silent.calls(), 1);
  EXPECT_TRUE(silent.requests().empty());
}

TEST(FreedesktopNotifications, TheBodyOfAMarkupServerIsEscapedWithoutTouchingOtherText) {
  EXPECT_EQ(notification_body("a & b < c > d \"e\" 'f'", true),
            QStringLiteral("a &amp; b &lt; c &gt; d \"e\" 'f'"));
  EXPECT_EQ(notification_body("a & b", false), QStringLiteral("a & b"));
  EXPECT_EQ(notification_body("", true), QString());
}

}  // namespace
}  // namespace zb::platform::testing
