#pragma once

// Where the speech-recognition files come from and how long the recognizer may run: build
// settings (CMake cache variables), each with an environment override.

#include <chrono>
#include <optional>
#include <string>

#include "zb/base/error.hpp"

namespace zb::backend {

struct SpeechSettings {
  std::string model_url;
  std::optional<std::string> model_sha256;    // 64 lower-case hex digits, when known
  std::string runtime_url;                    // the recognizer's release archive
  std::optional<std::string> runtime_sha256;  // without it the recognizer is never installed
  std::chrono::milliseconds recognizer_timeout{std::chrono::minutes(10)};
};

// The settings of this build: ZB_ASR_MODEL_URL, ZB_ASR_MODEL_SHA256, ZB_ASR_RUNTIME_URL,
// ZB_ASR_RUNTIME_SHA256 and ZB_ASR_TIMEOUT_MS override the compiled values. An address left
// empty lies on the server origin under "/downloads/asr/". A digest that is not 64 hex digits
// or a time-out that is not a positive number of milliseconds is an error.
Result<SpeechSettings> speech_settings();

}  // namespace zb::backend
