// The scripted presence gate that the callers' tests use: it answers exactly as scripted, in
// order, and a check nobody scripted fails the test.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <optional>

#include "platform/platform_doubles.hpp"

namespace zb::platform::testing {
namespace {

using GateAnswer = ScriptedConsentGate::Answer;

// The gate's answer, which it gives before the call returns; none when it gave none.
std::optional<ConsentResult> ask(ScriptedConsentGate& gate, std::string_view prompt) {
  std::optional<ConsentResult> answer;
  gate.require_windows_hello(prompt, [&](ConsentResult given) { answer = std::move(given); });
  return answer;
}

TEST(ScriptedConsentGate, AnswersAsScriptedInOrder) {
  ScriptedConsentGate gate;
  gate.script(GateAnswer::verified);
  gate.script(GateAnswer::not_verified);
  gate.script(GateAnswer::unavailable);
  gate.script(GateAnswer::availability_failed, "no agent");
  gate.script(GateAnswer::verification_failed, "denied (org.example.Error)");
  const std::vector<ConsentResult> expected = {
      {},
      std::unexpected(std::string(kConsentNotVerified)),
      std::unexpected(std::string(kConsentUnavailable)),
      std::unexpected("Windows Hello availability check failed: no agent"),
      std::unexpected("Windows Hello verification failed: denied (org.example.Error)"),
  };
  for (const ConsentResult& answer : expected) {
    EXPECT_EQ(ask(gate, kConnectThisDevicePrompt), answer);
  }
  EXPECT_EQ(gate.prompts(), std::vector<std::string>(expected.size(),
                                                     std::string(kConnectThisDevicePrompt)));
}

TEST(ScriptedConsentGate, ACheckWithoutAScriptedAnswerFailsTheTest) {
  ScriptedConsentGate gate;
  std::optional<ConsentResult> answer;
  EXPECT_NONFATAL_FAILURE(answer = ask(gate, kAddTrustedDevicePrompt), "without a scripted answer");
  // Never a way through.
  EXPECT_EQ(answer, std::unexpected(std::string(kConsentUnavailable)));
}

}  // namespace
}  // namespace zb::platform::testing
