// ChatBackend's received and sent voice notes: preparing one for the window's player from the
// media cache, transcribing one on this machine, and the interface sounds. A note of the
// saved-messages conversation is played and transcribed from its copy on this device.

#include <QtCore/QString>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "backend/attachments/media_fetch.hpp"
#include "backend/media/ui_sounds.hpp"
#include "backend/speech/speech_settings.hpp"
#include "backend/speech/speech_task.hpp"
#include "bridge/backend_environment.hpp"
#include "bridge/boundary.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/failure_guard.hpp"
#include "bridge/row_media.hpp"
#include "bridge/worker.hpp"
#include "zb/base/unicode_whitespace.hpp"
#include "zb/net/thread_start.hpp"

namespace zb::bridge {
namespace {

namespace fs = std::filesystem;
using TranscriptResult = std::expected<std::string, std::string>;

constexpr std::string_view kVoiceStillQueued = "Голосовое ещё находится в офлайн-очереди";
constexpr std::string_view kPreparing = "Загружаем и расшифровываем голосовое…";
constexpr std::string_view kVoiceReady = "Голосовое готово";
constexpr std::string_view kCacheUnaddressable = "Не удалось открыть голосовое из локального кэша";
constexpr std::string_view kPickVoice = "Для транскрипции выберите голосовое сообщение";
constexpr std::string_view kTranscribing = "Локальная транскрипция · подготовка модели";
constexpr std::string_view kTranscriptFailed = "Транскрипция: ";
constexpr std::string_view kVoiceNoLocalFile = "Не удалось открыть локальный файл";
// The suffix of a kept voice note's copy in "saved-media".
constexpr std::string_view kKeptVoiceSuffix = ".wav";

// The outcome of preparing note `id` for the player: its URL published, or the player's row
// cleared and the failure shown.
void apply_play_voice_result(ChatBackend& object, const Uuid& id,
                             const backend::CachedMediaResult& result) {
  ChatBackendState& state = object.backend_state();
  if (!result) {
    state.voice_player_note.reset();
    object.setVoice_player_index(-1);
    object.setStatus(to_interface_text(result.error()));
    return;
  }
  state.voice_player_note = id;
  object.setVoice_player_index(loaded_row_of(state, id));
  const QString url = to_interface_text(*result);
  // The same note asked for again: the player learns of it only through a change, so the
  // source is emptied first (the player starts nothing for an empty source).
  if (object.voice_player_source() == url) object.setVoice_player_source(QString());
  object.setVoice_player_source(url);
  object.setStatus(to_interface_text(kVoiceReady));
}

// Posts the play worker's result to the interface thread.
class QueuedVoiceResults final : public backend::MediaFetchResults {
 public:
  explicit QueuedVoiceResults(QtThreadHandle handle) : handle_(std::move(handle)) {}

  void post_voice(const Uuid& id, backend::CachedMediaResult result) override {
    queue_result(handle_, [id, owned = std::make_unique<backend::CachedMediaResult>(
                                   std::move(result))](ChatBackend& object) {
      apply_play_voice_result(object, id, *owned);
    });
  }
  void post_opened(const Uuid&, backend::CachedMediaResult) override {}
  void post_saved(const Uuid&, backend::MediaFetchResult) override {}

  void release() { handle_.reset(); }

 private:
  QtThreadHandle handle_;
};

// The local copy of a kept note as the player's URL, or the failure text.
backend::CachedMediaResult kept_note_url(const fs::path& copy) {
  std::error_code error;
  if (!fs::is_regular_file(copy, error)) return std::unexpected(std::string(kVoiceNoLocalFile));
  auto url = backend::local_file_url(copy);
  if (!url) return std::unexpected(std::string(kCacheUnaddressable));
  return std::move(*url);
}

boost::asio::awaitable<TranscriptResult> transcribe(backend::SpeechTaskInputs inputs) {
  auto settings = backend::speech_settings();
  if (!settings) co_return std::unexpected(settings.error().outermost_phrase());
  inputs.settings = std::move(*settings);
  // Named, not a temporary of the co_await: g++ 12 destroys such temporaries twice.
  auto task = backend::run_speech_recognition_task(std::move(inputs));
  co_return co_await std::move(task);
}

void apply_transcribe_voice_result(ChatBackend& object, const TranscriptResult& result) {
  if (result) {
    const auto characters =
        to_interface_text(trim_unicode_whitespace(*result)).toUcs4().size();
    object.setStatus(QStringLiteral("Транскрипция готова · %1 символов").arg(characters));
  } else {
    object.setStatus(to_interface_text(std::string(kTranscriptFailed) + result.error()));
  }
  object.setTranscript_revision(next_saturating_revision(object.transcript_revision()));
  object.reload_selected_conversation();
}

}  // namespace
}  // namespace zb::bridge

void ChatBackend::play_voice(std::int32_t index) {
  using namespace zb::bridge;
  run_guarded(ZB_BACKEND_ENTRY("play_voice"), [&] {
    ChatBackendState& state = *state_;
    const zb::wire::LocalMessage* row = message_row(state, index);
    if (row == nullptr || row->content_kind != "voice") return;
    if (row->pending) {
      setStatus(to_interface_text(kVoiceStillQueued));
      return;
    }
    const zb::Uuid id = row->client_event_id;
    if (in_saved_messages(state)) {
      const auto copy = kept_copy_of(*state.store, *row, kKeptVoiceSuffix);
      if (!copy) return;
      state.voice_player_note = id;
      setVoice_player_index(loaded_row_of(state, id));
      apply_play_voice_result(*this, id, kept_note_url(*copy));
      return;
    }
    auto input = task_input(*this);
    if (!input) return;
    state.voice_player_note = id;
    setVoice_player_index(loaded_row_of(state, id));
    setStatus(to_interface_text(kPreparing));
    zb::net::start_detached_thread(
        [inputs = fetch_inputs(std::move(*input), *state.selected_conversation, *row),
         results = std::make_shared<QueuedVoiceResults>(qt_thread())]() mutable {
          zb::backend::run_play_voice_worker(std::move(inputs), *results);
          results->release();
        });
  });
}

void ChatBackend::transcribe_voice(std::int32_t index) {
  using namespace zb::bridge;
  run_guarded(ZB_BACKEND_ENTRY("transcribe_voice"), [&] {
    const ChatBackendState& state = *state_;
    const zb::wire::LocalMessage* row = message_row(state, index);
    if (row == nullptr) return;
    if (row->content_kind != "voice") {
      setStatus(to_interface_text(kPickVoice));
      return;
    }
    zb::backend::SpeechTaskInputs inputs;
    if (in_saved_messages(state)) {
      inputs.local_file = kept_copy_of(*state.store, *row, kKeptVoiceSuffix);
      if (!inputs.local_file) return;
      inputs.store = *state.store;
    } else {
      auto input = task_input(*this);
      if (!input) return;
      static_cast<zb::backend::TaskInput&>(inputs) = std::move(*input);
    }
    inputs.conversation_id = *state.selected_conversation;
    inputs.client_event_id = row->client_event_id;
    inputs.content_text.assign(row->raw_body.begin(), row->raw_body.end());
    inputs.language = to_backend_text(language());
    inputs.data_folder = state.store->path.parent_path();
    setStatus(to_interface_text(kTranscribing));
    start_worker(qt_thread(), transcribe(std::move(inputs)),
                 [](ChatBackend& object, TranscriptResult outcome) {
                   apply_transcribe_voice_result(object, outcome);
                 });
  });
}

void ChatBackend::play_ui_sound(const QString& kind) const {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("play_ui_sound"), [&] {
    const auto& audio = zb::bridge::backend_environment().audio;
    if (audio) zb::media::spawn_ui_sound(audio, zb::bridge::to_backend_text(kind));
  });
}
