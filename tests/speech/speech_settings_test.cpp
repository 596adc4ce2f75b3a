// The speech settings of a build: addresses on the server origin unless overridden, digests
// read strictly, and the recognizer's time-out.

#include "backend/speech/speech_settings.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace zb::backend {
namespace {

using test::ScopedEnv;

// 64 digits with capitals in the second group only, so the test can see that a digest is accepted
// in either case and kept in lower case.
constexpr const char* kDigest = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

TEST(SpeechSettings, AddressesLieOnTheServerOriginUnlessOverridden) {
  // All six variables are set or explicitly unset, so values in the environment of the test run
  // cannot change the outcome.
  const ScopedEnv origin("ZB_SERVER_ORIGIN", "https://chat.example:8443");
  const ScopedEnv model("ZB_ASR_MODEL_URL", std::nullopt);
  const ScopedEnv runtime("ZB_ASR_RUNTIME_URL", "https://mirror.example/whisper-bin-x64.zip");
  const ScopedEnv digest("ZB_ASR_RUNTIME_SHA256", kDigest);
  const ScopedEnv model_digest("ZB_ASR_MODEL_SHA256", std::nullopt);
  const ScopedEnv timeout("ZB_ASR_TIMEOUT_MS", std::nullopt);
  const auto settings = speech_settings();
  ASSERT_TRUE(settings) << settings.error().to_string();
  EXPECT_EQ(settings->model_url, "https://chat.example:8443/downloads/asr/ggml-tiny.bin");
  EXPECT_EQ(settings->runtime_url, "https://mirror.example/whisper-bin-x64.zip");
  EXPECT_EQ(settings->runtime_sha256,
            "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  EXPECT_EQ(settings->model_sha256, std::nullopt);
  EXPECT_EQ(settings->recognizer_timeout, std::chrono::minutes(10));
}

TEST(SpeechSettings, RefusesValuesThatDoNotRead) {
  struct Case {
    const char* variable;
    const char* value;
  };
  // Each value fails for one reason: too few digits, 64 characters of which one is not hex, a zero
  // time-out, a number followed by a unit, an origin with plain http.
  for (const Case c : {Case{"ZB_ASR_RUNTIME_SHA256", "abc"},
                       Case{"ZB_ASR_RUNTIME_SHA256", "g123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
                       Case{"ZB_ASR_MODEL_SHA256", "0123"}, Case{"ZB_ASR_TIMEOUT_MS", "0"},
                       Case{"ZB_ASR_TIMEOUT_MS", "10s"}, Case{"ZB_SERVER_ORIGIN", "http://x"}}) {
    SCOPED_TRACE(c.variable + std::string("=") + c.value);
    // With an override in place the model's address would not depend on the origin, so the
    // override is cleared for the origin case.
    const ScopedEnv model("ZB_ASR_MODEL_URL", std::nullopt);
    // Restored at the end of each round, so one refused value cannot make the next case pass. It
    // also leaves the good value below to be read alone.
    const ScopedEnv value(c.variable, c.value);
    EXPECT_FALSE(speech_settings());
  }
  const ScopedEnv timeout("ZB_ASR_TIMEOUT_MS", "250");
  ASSERT_TRUE(speech_settings());
  EXPECT_EQ(speech_settings()->recognizer_timeout, std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace zb::backend
