// The polkit gate against a fake authority on the private bus that stands in for the system
// bus: each answer of the check, a failing check and a failing listing, an action that is not
// installed and a bus without an authority, the subject and action it asks about, a window
// that keeps drawing while the user answers, and a check nobody answers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QtCore/QTimer>
#include <QtGui/QPainter>
#include <QtGui/QRasterWindow>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "backend/platform/polkit_consent_gate.hpp"
#include "platform/fake_bus_services.hpp"
#include "platform/private_bus.hpp"

namespace zb::platform::testing {
namespace {

using Answer = FakePolkitAuthority::Answer;

const std::string kUnavailable(kConsentUnavailable);
const std::string kRefused(kConsentNotVerified);

QStringList all_actions() {
  QStringList ids;
  for (const ConsentAction& action : kConsentActions) {
    ids.push_back(QString::fromLatin1(action.action_id.data(),
                                      static_cast<qsizetype>(action.action_id.size())));
  }
  return ids;
}

// The gate's answer, which this thread's event loop brings while it serves the fakes.
class Asked {
 public:
  Asked(ConsentGate& gate, std::string_view prompt) {
    gate.require_windows_hello(prompt, [answer = answer_](ConsentResult given) {
      *answer = std::move(given);
    });
  }
  bool answered() const { return answer_->has_value(); }
  // "ok" or the failure text, once the answer has come.
  std::string text() const {
    test::spin_until([&] { return answered(); }, std::chrono::seconds(30));
    if (!answered()) return "no answer";
    return **answer_ ? "ok" : (*answer_)->error();
  }

 private:
  std::shared_ptr<std::optional<ConsentResult>> answer_ =
      std::make_shared<std::optional<ConsentResult>>();
};

std::string ask(std::string_view prompt, ConsentGate& gate = polkit_consent_gate()) {
  return Asked(gate, prompt).text();
}

// A window asked for a new frame every 10 ms, as an animation does, counting the frames it
// draws.
class FrameCounter final : public QRasterWindow {
 public:
  FrameCounter() {
    QObject::connect(&ticks_, &QTimer::timeout, this, [this] { update(); });
    ticks_.start(10);
  }
  int frames = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(QRect(0, 0, width(), height()), QColor(frames % 256, 0, 0));
    ++frames;
  }

 private:
  QTimer ticks_;
};

// The start time of this process read the way ps does: the 22nd field of /proc/self/stat.
std::uint64_t start_time_as_ps_reads_it() {
  std::ifstream file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return std::stoull(field);
}

TEST(PolkitConsentGate, TheAuthoritysAnswerDecides) {
  FakePolkitAuthority authority(private_bus_address(), all_actions());
  struct Case {
    Answer answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Answer::authorized, "ok"},
      {Answer::not_authorized, kRefused},
      {Answer::challenge, kRefused},
      {Answer::error,
       "Windows Hello verification failed: Action com.tullavar.zembrik.add-trusted-device is"
       " not permitted (org.freedesktop.PolicyKit1.Error.Failed)"},
  };
  for (const Case& c : cases) {
    authority.script(c.answer);
    EXPECT_EQ(ask(kAddTrustedDevicePrompt), c.expected) << int(c.answer);
  }
  EXPECT_EQ(authority.checks().size(), cases.size());
}

TEST(PolkitConsentGate, AsksAboutThisProcessAndThePromptsAction) {
  FakePolkitAuthority authority(private_bus_address(), all_actions());
  for (const ConsentAction& action : kConsentActions) {
    authority.script(Answer::authorized);
    EXPECT_EQ(ask(action.prompt), "ok");
  }
  const auto checks = authority.checks();
  ASSERT_EQ(checks.size(), kConsentActions.size());
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const CheckRequest& check = checks[i];
    EXPECT_EQ(check.action_id.toStdString(), kConsentActions[i].action_id);
    EXPECT_EQ(check.subject_kind, QStringLiteral("unix-process"));
    EXPECT_EQ(check.subject.size(), 3);
    EXPECT_EQ(check.subject.value(QStringLiteral("pid")), QVariant::fromValue(quint32(::getpid())));
    EXPECT_EQ(check.subject.value(QStringLiteral("start-time")),
              QVariant::fromValue(quint64(start_time_as_ps_reads_it())));
    EXPECT_EQ(check.subject.value(QStringLiteral("uid")), QVariant::fromValue(qint32(::getuid())));
    EXPECT_TRUE(check.details.isEmpty());
    EXPECT_EQ(check.flags, kPolkitAllowUserInteraction);
    EXPECT_FALSE(check.cancellation_id.isEmpty());
  }
  EXPECT_NE(checks[0].cancellation_id, checks[1].cancellation_id);
  EXPECT_TRUE(authority.cancellations().empty());
}

// The user takes three seconds at the system's dialog: the call returned at once, the window
// kept drawing, and the answer came from the event loop.
TEST(PolkitConsentGate, TheWindowKeepsDrawingWhileTheAuthorityHoldsItsAnswer) {
  FakePolkitAuthority authority(private_bus_address(), all_actions());
  authority.script(Answer::authorized, std::chrono::seconds(3));
  FrameCounter window;
  window.resize(64, 64);
  window.show();
  ASSERT_TRUE(test::spin_until([&] { return window.frames > 0; }, std::chrono::seconds(10)));
  const auto started = std::chrono::steady_clock::now();
  const Asked asked(polkit_consent_gate(), kApproveTrustedDevicePrompt);
  EXPECT_FALSE(asked.answered());
  const int before = window.frames;
  EXPECT_EQ(asked.text(), "ok");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
  // At least ten frames a second while the dialog was up.
  EXPECT_GE(window.frames - before, 30);
}

// A user who never answers: after the gate's bound the check counts as refused, and the
// authority is told to cancel that check, which closes its dialog.
TEST(PolkitConsentGate, NoAnswerWithinTheBoundIsARefusalAndCancelsTheCheck) {
  FakePolkitAuthority authority(private_bus_address(), all_actions());
  authority.script(Answer::silent);
  PolkitConsentGate gate(std::chrono::milliseconds(300));
  EXPECT_EQ(ask(kConnectThisDevicePrompt, gate), kRefused);
  ASSERT_TRUE(test::spin_until([&] { return !authority.cancellations().empty(); },
                               std::chrono::seconds(10)));
  ASSERT_EQ(authority.checks().size(), 1u);
  EXPECT_EQ(authority.cancellations(), std::vector{authority.checks()[0].cancellation_id});
}

TEST(PolkitConsentGate, WithoutItsActionOrAnAuthorityTheGateIsUnavailable) {
  // No authority on the bus.
  EXPECT_EQ(ask(kApproveTrustedDevicePrompt), kUnavailable);
  {
    // The action file is not installed: the authority knows every action but this one.
    QStringList others = all_actions();
    others.removeAll(QStringLiteral("com.tullavar.zembrik.approve-trusted-device"));
    FakePolkitAuthority authority(private_bus_address(), others);
    EXPECT_EQ(ask(kApproveTrustedDevicePrompt), kUnavailable);
    EXPECT_TRUE(authority.checks().empty());
  }
  FakePolkitAuthority authority(private_bus_address(), all_actions());
  // A prompt that has no action of ours.
  EXPECT_EQ(ask("Подтвердите что-нибудь ещё"), kUnavailable);
  EXPECT_TRUE(authority.checks().empty());
}

TEST(PolkitConsentGate, AFailingListingIsAFailedAvailabilityCheck) {
  FakePolkitAuthority authority(private_bus_address(), all_actions(), true);
  EXPECT_EQ(ask(kDeactivateTrustedDevicePrompt),
            "Windows Hello availability check failed: the action pool is being reloaded"
            " (org.freedesktop.PolicyKit1.Error.Failed)");
  EXPECT_TRUE(authority.checks().empty());
}

TEST(PolkitConsentGate, ProcessStartTimeIsTheKernelsField) {
  EXPECT_EQ(process_start_time(), start_time_as_ps_reads_it());
}

}  // namespace
}  // namespace zb::platform::testing
