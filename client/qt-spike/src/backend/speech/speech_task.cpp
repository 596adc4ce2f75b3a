#include "backend/speech/speech_task.hpp"

#include <fmt/format.h>

#include <memory>

#include "backend/speech/speech_install.hpp"
#include "backend/speech/speech_recognizer.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/file.hpp"
#include "zb/base/unicode_whitespace.hpp"
#include "zb/delivery/blob_download.hpp"
#include "zb/net/runtime.hpp"
#include "zb/store/voice_transcripts.hpp"

namespace zb::backend {
namespace {

// The decrypted voice note, fetched with an API client that lives only for this step, or the
// local copy of a note that never left this device.
boost::asio::awaitable<std::expected<Bytes, std::string>> fetch_voice_note(
    const SpeechTaskInputs& inputs) {
  if (inputs.local_file) {
    auto read = read_whole_file(*inputs.local_file);
    if (!read) co_return std::unexpected<std::string>("Не удалось открыть локальный файл");
    co_return std::move(*read);
  }
  auto client = net::new_api_client(inputs.store.path, inputs.origin, inputs.access_token,
                                     inputs.device_id, inputs.state_key);
  if (!client) co_return std::unexpected<std::string>("Не удалось запустить E2EE");
  auto downloaded = co_await delivery::download_voice_note(
      *client, inputs.content_text, inputs.conversation_id, inputs.client_event_id);
  if (!downloaded) {
    co_return std::unexpected(fmt::format("Не удалось расшифровать голосовое: {}",
                                          downloaded.error().outermost_phrase()));
  }
  co_return std::move(*downloaded);
}

// What the recognizer's blocking body owns.
struct OwnedRun {
  std::filesystem::path program;
  std::filesystem::path model;
  Bytes voice;
  std::string language;
  std::chrono::milliseconds timeout;
};

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> run_speech_recognition_task(
    SpeechTaskInputs inputs) {
  using Failure = std::unexpected<std::string>;
  // Without a recognizer that could run, the model is not worth its download.
  if (!inputs.settings.runtime_sha256) co_return Failure(std::string(kSpeechNotConfigured));
  auto model = co_await install_speech_model(inputs.data_folder, inputs.settings);
  if (!model) co_return Failure(std::move(model.error()));

  auto voice = co_await fetch_voice_note(inputs);
  if (!voice) co_return Failure(std::move(voice.error()));

  auto program = co_await install_speech_runtime(inputs.data_folder, inputs.settings);
  if (!program) co_return Failure(std::move(program.error()));

  // The body owns what it reads: a task dropped while it waits leaves the body running alone.
  // Named, not a temporary of the co_await: g++ 12 destroys such temporaries twice.
  auto recognize = [owned = std::make_shared<OwnedRun>(OwnedRun{
                        std::move(*program), std::move(*model), std::move(*voice),
                        inputs.language, inputs.settings.recognizer_timeout})] {
    return run_speech_recognizer(
        {owned->program, owned->model, owned->voice, owned->language, owned->timeout});
  };
  auto text = co_await net::run_blocking(std::move(recognize));
  if (!text) co_return text;

  const Status stored =
      store::save_voice_transcript(inputs.store, inputs.client_event_id,
                                   trim_unicode_whitespace(*text),
                                   std::max<std::int64_t>(0, now_unix_ms()));
  if (!stored) {
    co_return Failure(fmt::format("Не удалось сохранить транскрипцию: {}",
                                  stored.error().outermost_phrase()));
  }
  co_return text;
}

}  // namespace zb::backend
