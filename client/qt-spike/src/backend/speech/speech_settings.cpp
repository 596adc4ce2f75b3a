/*
 * Builds the speech settings afresh on each call, taking each value from the environment first and
 * the compiled-in text second. Addresses are settled before the digests and the time-out, and the
 * first value that cannot be used ends the call with its error, so a caller gets a complete set or
 * none.
 */
#include "backend/speech/speech_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "zb/net/server_origin.hpp"

namespace zb::backend {
namespace {

// A variable that is set but empty still overrides the built-in value. This lets the environment
// clear a compiled address or digest.
std::string setting(const char* variable, std::string_view built_in) {
  const char* value = std::getenv(variable);
  return value != nullptr ? std::string(value) : std::string(built_in);
}

// An empty setting is a success holding nullopt, distinct from the error for a malformed digest.
// Upper-case digits are lowered before the check, so "AB" passes as "ab".
Result<std::optional<std::string>> digest_setting(const char* variable,
                                                  std::string_view built_in) {
  std::string digest = setting(variable, built_in);
  if (digest.empty()) return std::nullopt;
  std::ranges::transform(digest, digest.begin(), [](char c) {
    return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  const bool hex = std::ranges::all_of(
      digest, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (digest.size() != 64 || !hex) {
    return fail(fmt::format("{} must be 64 hexadecimal digits", variable));
  }
  return digest;
}

}  // namespace

Result<SpeechSettings> speech_settings() {
  SpeechSettings settings;
  settings.model_url = setting("ZB_ASR_MODEL_URL", ZB_ASR_MODEL_URL);
  settings.runtime_url = setting("ZB_ASR_RUNTIME_URL", ZB_ASR_RUNTIME_URL);
  // The server origin is looked up only when an address is empty, so its failure cannot affect a
  // setup that names both.
  if (settings.model_url.empty() || settings.runtime_url.empty()) {
    auto origin = net::default_server_origin();
    if (!origin) return std::unexpected(std::move(origin.error()));
    if (settings.model_url.empty()) settings.model_url = *origin + "/downloads/asr/ggml-tiny.bin";
    if (settings.runtime_url.empty()) {
      settings.runtime_url = *origin + "/downloads/asr/whisper-bin-x64.zip";
    }
  }
  auto model_digest = digest_setting("ZB_ASR_MODEL_SHA256", ZB_ASR_MODEL_SHA256);
  if (!model_digest) return std::unexpected(std::move(model_digest.error()));
  settings.model_sha256 = std::move(*model_digest);
  auto runtime_digest = digest_setting("ZB_ASR_RUNTIME_SHA256", ZB_ASR_RUNTIME_SHA256);
  if (!runtime_digest) return std::unexpected(std::move(runtime_digest.error()));
  settings.runtime_sha256 = std::move(*runtime_digest);

  const std::string timeout = setting("ZB_ASR_TIMEOUT_MS", ZB_ASR_TIMEOUT_MS);
  std::int64_t milliseconds = 0;
  const auto [end, error] =
      std::from_chars(timeout.data(), timeout.data() + timeout.size(), milliseconds);
  // The number must fill the whole text: "600000" passes, while "10s" stops at the "s" and fails.
  // Empty text and a value too large for 64 bits set the error code.
  if (error != std::errc() || end != timeout.data() + timeout.size() || milliseconds <= 0) {
    return fail("ZB_ASR_TIMEOUT_MS must be a positive number of milliseconds");
  }
  settings.recognizer_timeout = std::chrono::milliseconds(milliseconds);
  return settings;
}

}  // namespace zb::backend
