// ChatBackend's voice-note recording: the press of the microphone button starts it, the release
// finishes or cancels it. The recorder runs on the recording thread until the interface thread
// clears the shared keep-running flag; the note is then staged, queued for upload and sent at
// once when the server can be reached. In the saved-messages conversation a note stays on this
// device: it is staged into "saved-media" and stored as a local message; nothing is queued.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "backend/attachments/offline_staging.hpp"
#include "backend/delivery/media_delivery.hpp"
#include "backend/media/voice_recorder.hpp"
#include "bridge/backend_environment.hpp"
#include "bridge/boundary.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/failure_guard.hpp"
#include "bridge/row_media.hpp"
#include "bridge/worker.hpp"
#include "zb/net/runtime.hpp"
#include "zb/store/conversations.hpp"
#include "zb/store/local_account.hpp"
#include "zb/store/local_messages.hpp"
#include "zb/store/upload_queue.hpp"
#include "zb/wire/json_writer.hpp"

namespace zb::bridge {
namespace {

namespace fs = std::filesystem;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

constexpr std::string_view kPickChat = "Сначала создайте или выберите чат";
constexpr std::string_view kNoE2ee = "Хранилище E2EE недоступно";
constexpr std::string_view kNoStoredMembers = "Для этого чата не сохранены участники";
constexpr std::string_view kRecording = "Запись голосового · отпустите для отправки";
constexpr std::string_view kSending = "Шифруем и отправляем голосовое…";
constexpr std::string_view kCancelled = "Запись отменена";
constexpr std::string_view kVoiceQueueFailed = "Локальная очередь: ";
constexpr std::string_view kVoiceKeptInNotes = "Сохранено в Избранное";
constexpr std::string_view kVoiceNoteFailed = "Не удалось сохранить заметку: ";
constexpr std::uint32_t kShortestNoteMs = 1000;

// Where a recorded note goes: to the server for the conversation's devices, or into the
// saved-messages conversation on this device as a message from `sender`.
struct ServerTarget {
  backend::TaskInput input;
};
struct DeviceTarget {
  store::LocalStore store;
  Uuid sender;
};

// What the recording thread owns.
struct Recording {
  std::shared_ptr<platform::AudioHost> audio;
  SharedFlag keep_running;
  SharedFlag cancelled;
  Uuid conversation;
  std::variant<ServerTarget, DeviceTarget> target;
};

// The devices a note of `conversation` is for: the peer of a direct chat, else every member but
// this device. A failed read gives none.
std::vector<Uuid> recipients_of(const store::LocalStore& store, const Uuid& conversation,
                                const Uuid& own) {
  const auto peer = store::conversation_peer_device(store, conversation);
  if (!peer) return {};
  if (*peer) return {**peer};
  auto members = store::list_conversation_members(store, conversation);
  if (!members) return {};
  std::erase(*members, own);
  return std::move(*members);
}

// The body of a note: {"duration_ms":n}, and for a note kept on this device the name of its copy.
std::string voice_body(std::uint32_t duration_ms,
                       std::optional<std::string_view> local_file = std::nullopt) {
  std::string body;
  wire::JsonWriter writer(body);
  writer.raw('{');
  writer.key("duration_ms");
  writer.unsigned_int(duration_ms);
  if (local_file) {
    writer.raw(',');
    writer.key(kLocalFileKey);
    writer.string(*local_file);
  }
  writer.raw('}');
  return body;
}

boost::asio::awaitable<std::string> send_to_server(ServerTarget target, Uuid conversation,
                                                   media::RecordedVoiceNote note) {
  const BackendEnvironment& environment = backend_environment();
  backend::MediaDeliveryInputs inputs;
  static_cast<backend::TaskInput&>(inputs) = std::move(target.input);
  inputs.client_event_id = Uuid::random(*environment.random);
  inputs.conversation_id = conversation;
  inputs.now_ms = now_unix_ms(*environment.wall_clock);
  const auto staged =
      backend::stage_voice_note(inputs.store.path, inputs.client_event_id, note.wav, "wav");
  if (!staged) co_return staged.error();
  const std::string metadata = voice_body(note.duration_ms);
  const auto queued = store::enqueue_pending_upload(
      inputs.store, inputs.client_event_id, conversation, "voice", *staged, "voice.wav",
      "audio/wav", note.duration_ms, bytes_of(metadata), inputs.now_ms);
  if (!queued) {
    std::error_code ignored;
    fs::remove(*staged, ignored);
    co_return std::string(kVoiceQueueFailed) + queued.error().outermost_phrase();
  }
  // The delivery pass encrypts for the conversation's roster; the recipients found at the
  // start only decided that there is someone to send to. The task keeps a reference to its
  // options, so they live in this frame until it ends.
  const delivery::PendingUploadOptions options;
  auto deliver =
      environment.tasks.deliver_media(backend::MediaKind::voice_note, std::move(inputs), options);
  const auto delivered = co_await std::move(deliver);
  co_return backend::media_delivery_status(backend::MediaKind::voice_note, delivered,
                                           note.duration_ms);
}

boost::asio::awaitable<std::string> keep_voice_note_on_device(DeviceTarget target,
                                                              Uuid conversation,
                                                              media::RecordedVoiceNote note) {
  const BackendEnvironment& environment = backend_environment();
  const Uuid item = Uuid::random(*environment.random);
  const auto staged = backend::stage_voice_note(target.store.path, item, note.wav, "wav",
                                                backend::kSavedMediaFolder);
  if (!staged) co_return staged.error();
  const std::string body = voice_body(note.duration_ms, staged->filename().string());
  const auto stored =
      store::append_local_message(target.store, conversation, target.sender, "voice",
                                  bytes_of(body), *environment.wall_clock, *environment.random);
  if (!stored) {
    std::error_code ignored;
    fs::remove(*staged, ignored);
    co_return std::string(kVoiceNoteFailed) + stored.error().outermost_phrase();
  }
  co_return std::string(kVoiceKeptInNotes);
}

// The recording thread's task: records until keep-running is cleared, then keeps the note
// unless it was cancelled or is too short. Gives the status text of the outcome.
boost::asio::awaitable<std::string> record_and_keep(Recording recording) {
  // The recorder blocks, but never longer than one 100 ms read past the flag's clearing.
  // Named, like the tasks below, rather than a temporary of the co_await: g++ 12 destroys such
  // temporaries twice.
  auto record = [audio = recording.audio, keep_running = recording.keep_running,
                 clock = backend_environment().monotonic_clock]()
      -> Result<media::RecordedVoiceNote> {
    if (!audio) return fail(std::string(media::kMicrophoneMissing));
    return media::record_voice_note(*audio, *keep_running, *clock);
  };
  auto recorded = co_await net::run_blocking(std::move(record));
  if (!recorded) co_return recorded.error().outermost_phrase();
  if (recording.cancelled->load()) co_return std::string(kCancelled);
  if (recorded->duration_ms < kShortestNoteMs) co_return std::string(media::kVoiceNoteTooShort);
  if (auto* server = std::get_if<ServerTarget>(&recording.target)) {
    auto send = send_to_server(std::move(*server), recording.conversation, std::move(*recorded));
    co_return co_await std::move(send);
  }
  auto keep = keep_voice_note_on_device(std::get<DeviceTarget>(std::move(recording.target)),
                                        recording.conversation, std::move(*recorded));
  co_return co_await std::move(keep);
}

// Back to idle: the flags dropped and `recording` cleared.
void end_recording(ChatBackend& object) {
  ChatBackendState& state = object.backend_state();
  state.recorder_keep_running.reset();
  state.recorder_cancelled.reset();
  object.setRecording(false);
}

// Where a note recorded now would go; none, with the status set where one is due, when it
// cannot be recorded.
std::optional<std::variant<ServerTarget, DeviceTarget>> recording_target(ChatBackend& object) {
  const ChatBackendState& state = object.backend_state();
  if (!state.selected_conversation) {
    object.setStatus(to_interface_text(kPickChat));
    return std::nullopt;
  }
  if (!state.store) return std::nullopt;
  if (in_saved_messages(state)) {
    // Kept on this device: no session, key or recipient is needed.
    const auto account = store::load_local_account(*state.store);
    if (!account || !*account) return std::nullopt;
    return DeviceTarget{*state.store, (*account)->device_id};
  }
  if (!state.access_token) return std::nullopt;
  if (!state.pickle_key) {
    object.setStatus(to_interface_text(kNoE2ee));
    return std::nullopt;
  }
  auto input = task_input(object);
  if (!input) return std::nullopt;
  if (recipients_of(*state.store, *state.selected_conversation, input->device_id).empty()) {
    object.setStatus(to_interface_text(kNoStoredMembers));
    return std::nullopt;
  }
  return ServerTarget{std::move(*input)};
}

}  // namespace
}  // namespace zb::bridge

void ChatBackend::start_voice_recording() {
  using namespace zb::bridge;
  run_guarded(ZB_BACKEND_ENTRY("start_voice_recording"), [&] {
    if (recording()) return;
    auto target = recording_target(*this);
    if (!target) return;
    ChatBackendState& state = *state_;
    state.recorder_keep_running = std::make_shared<std::atomic<bool>>(true);
    state.recorder_cancelled = std::make_shared<std::atomic<bool>>(false);
    setRecording(true);
    setStatus(to_interface_text(kRecording));
    start_worker(qt_thread(),
                 record_and_keep({backend_environment().audio, state.recorder_keep_running,
                                  state.recorder_cancelled, *state.selected_conversation,
                                  std::move(*target)}),
                 [](ChatBackend& object, std::string outcome) {
                   end_recording(object);
                   object.setStatus(to_interface_text(outcome));
                   object.reload_selected_conversation();
                 },
                 &end_recording);
  });
}

void ChatBackend::finish_voice_recording() {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("finish_voice_recording"), [&] {
    if (!recording()) return;
    if (state_->recorder_keep_running) state_->recorder_keep_running->store(false);
    setStatus(zb::bridge::to_interface_text(zb::bridge::kSending));
  });
}

void ChatBackend::toggle_voice_recording() {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("toggle_voice_recording"), [&] {
    if (recording()) {
      finish_voice_recording();
    } else {
      start_voice_recording();
    }
  });
}

void ChatBackend::cancel_voice_recording() {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("cancel_voice_recording"), [&] {
    if (!recording()) return;
    // Set before the recorder is stopped, so that the recording thread sees it once the
    // recorder returns.
    if (state_->recorder_cancelled) state_->recorder_cancelled->store(true);
    if (state_->recorder_keep_running) state_->recorder_keep_running->store(false);
    setStatus(zb::bridge::to_interface_text(zb::bridge::kCancelled));
  });
}
