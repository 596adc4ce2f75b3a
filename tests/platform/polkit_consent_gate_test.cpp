// The polkit gate against a fake authority on the private bus that stands in for the system
// bus: each answer of the check, a failing check and a failing listing, an action that is not
// installed and a bus without an authority, and the subject and action it asks about.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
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

// The gate's answer as one text: "ok" or the failure text.
std::string ask(std::string_view prompt) {
  const ConsentResult result = run_while_serving([&] {
    return polkit_consent_gate().require_windows_hello(prompt);
  });
  return result ? "ok" : result.error();
}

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
    EXPECT_EQ(check.cancellation_id, QString());
  }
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
