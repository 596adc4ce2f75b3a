// ChatBackend's files: sending a picked file, saving a received one where the user chose, and
// viewing an image or a video in the media viewer from the media cache. On the interface thread
// only the picked file's metadata is read; the copy, the thumbnail, the queue insert, the
// upload and the downloads run on workers. In the saved-messages conversation a file stays on
// this device: it is staged into its own folder, stored as a local message and opened and saved
// from that copy.

#include <QtCore/QUrl>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "backend/attachments/media_fetch.hpp"
#include "backend/attachments/mime_types.hpp"
#include "backend/attachments/offline_staging.hpp"
#include "backend/delivery/media_delivery.hpp"
#include "backend/media/shell_thumbnail.hpp"
#include "backend/messages/message_rows.hpp"
#include "bridge/backend_environment.hpp"
#include "bridge/boundary.hpp"
#include "bridge/busy_operations.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/failure_guard.hpp"
#include "bridge/row_media.hpp"
#include "bridge/worker.hpp"
#include "zb/base/utf8.hpp"
#include "zb/delivery/partial_file.hpp"
#include "zb/net/thread_start.hpp"
#include "zb/store/local_account.hpp"
#include "zb/store/local_messages.hpp"
#include "zb/store/upload_queue.hpp"
#include "zb/wire/json_writer.hpp"

namespace zb::bridge {
namespace {

namespace fs = std::filesystem;

// 512 · 1024 · 1024 bytes, and the bound is inclusive: a file of exactly this size is accepted,
// one byte more is refused.
constexpr std::uintmax_t kLargestAttachment = 536'870'912;

constexpr std::string_view kPickLocalFile = "Выберите локальный файл";
constexpr std::string_view kCannotOpenPicked = "Не удалось открыть выбранный файл";
constexpr std::string_view kSizeRefused = "Размер файла должен быть от 1 байта до 512 МБ";
constexpr std::string_view kBadFileName = "Некорректное имя файла";
// Shown both for a file that will be queued and for one that stays on this device.
constexpr std::string_view kStaging = "Сохраняем файл в очередь…";
constexpr std::string_view kStillQueued = "Файл ещё находится в офлайн-очереди";
constexpr std::string_view kPickFolder = "Выберите папку для сохранения файла";
// Also shown while a kept file is copied to the chosen place, where nothing is downloaded.
constexpr std::string_view kDownloading = "Скачиваем и проверяем файл…";
constexpr std::string_view kSaved = "Файл сохранён";
constexpr std::string_view kNotYetSent = "Полный файл станет доступен после отправки";
constexpr std::string_view kOpening = "Загружаем защищённое вложение…";
constexpr std::string_view kReady = "Вложение готово";
constexpr std::string_view kNoLocalFile = "Не удалось открыть локальный файл";
constexpr std::string_view kKeptInNotes = "Сохранено в Избранное";
constexpr std::string_view kNoteFailed = "Не удалось сохранить заметку: ";
constexpr std::string_view kQueueFailed = "Локальная очередь: ";
// The suffix of a kept file's copy in "saved-media".
constexpr std::string_view kKeptFileSuffix = ".file";

// The local path of a file dialog's URL: none for another scheme or an empty path.
std::optional<fs::path> local_path_from_url(const QString& text) {
  const QUrl url(text, QUrl::TolerantMode);
  if (!url.isLocalFile()) return std::nullopt;
  const QString path = url.toLocalFile();
  if (path.isEmpty()) return std::nullopt;
  return fs::path(to_backend_text(path));
}

// What the interface thread learned of a picked file.
struct PickedFile {
  fs::path path;
  std::string file_name;
  std::string mime;
  // The size read when the file was picked; the preview carries this number, not one measured on
  // the staged copy.
  std::uint64_t size = 0;
};

// The compact preview of a file: {"file_name":…,"mime":…,"size":…,"thumbnail_data":…,
// "thumbnail_mime":…}, nulls without a thumbnail, and for a file kept on this device the name
// of its copy.
std::string preview_body(const PickedFile& file, const std::optional<backend::ShellThumbnail>& thumb,
                         std::optional<std::string_view> local_file = std::nullopt) {
  std::string body;
  // The writer appends straight to `body`. Braces and commas are written by hand, so a new field
  // must bring its own comma before its key.
  wire::JsonWriter writer(body);
  writer.raw('{');
  writer.key("file_name");
  writer.string(file.file_name);
  writer.raw(',');
  writer.key("mime");
  writer.string(file.mime);
  writer.raw(',');
  writer.key("size");
  writer.unsigned_int(file.size);
  writer.raw(',');
  writer.key("thumbnail_data");
  thumb ? writer.string(thumb->data) : writer.null();
  writer.raw(',');
  writer.key("thumbnail_mime");
  thumb ? writer.string(thumb->mime) : writer.null();
  // The key is left out, not set to null, when there is no local copy. A 5-byte text file to be
  // sent gives
  // {"file_name":"a.txt","mime":"text/plain","size":5,"thumbnail_data":null,"thumbnail_mime":null};
  // a kept one has a sixth field.
  if (local_file) {
    writer.raw(',');
    writer.key(kLocalFileKey);
    writer.string(*local_file);
  }
  writer.raw('}');
  return body;
}

// The send worker's task: the file staged, its preview made and the upload queued, then one
// delivery pass that reports on this file's message.
boost::asio::awaitable<backend::MediaDeliveryResult> stage_and_deliver(
    backend::MediaDeliveryInputs inputs, Uuid conversation, PickedFile file,
    TaskEntry<&backend::deliver_media> deliver) {
  // The copy comes first and goes under the message's own id: the thumbnail and the queue entry
  // below both refer to it, so neither depends on the picked file staying where it was.
  const auto staged = backend::stage_attachment_copy(inputs.store.path, inputs.client_event_id,
                                                     file.path, "file");
  if (!staged) co_return staged.error();
  const std::string preview = preview_body(file, backend::make_shell_thumbnail(*staged, file.mime));
  // The entry has to be in the store before the delivery pass starts, because that pass is handed
  // no file, only the inputs with the store and the message id.
  const auto queued = store::enqueue_pending_upload(
      inputs.store, inputs.client_event_id, conversation, "attachment", *staged, file.file_name,
      file.mime, std::nullopt, bytes_of(preview), inputs.now_ms);
  // Without a queue entry nothing would refer to the staged copy, so it is removed. The separate
  // error code keeps a failed removal from throwing or hiding the queue's own error.
  if (!queued) {
    std::error_code ignored;
    fs::remove(*staged, ignored);
    co_return std::string(kQueueFailed) + queued.error().outermost_phrase();
  }
  // `inputs` may be moved only here, since the store, the id and the time are all read from it
  // above.
  co_return co_await deliver(backend::MediaKind::attachment, std::move(inputs), {});
}

// The task of a file in the saved-messages conversation: staged into "saved-media" and stored
// as a local message from this device; nothing is queued. Gives the status text.
boost::asio::awaitable<std::string> keep_on_device(store::LocalStore store, Uuid conversation,
                                                   Uuid sender, Uuid item, PickedFile file) {
  const auto staged = backend::stage_attachment_copy(store.path, item, file.path, "file",
                                                     backend::kSavedMediaFolder);
  if (!staged) co_return staged.error();
  // Only the copy's file name goes into the message, not its full path; a later open or save finds
  // the copy through the store and the row.
  const std::string body =
      preview_body(file, backend::make_shell_thumbnail(*staged, file.mime),
                   staged->filename().string());
  // Read on the worker thread. This relies on the rule that the environment is not replaced while
  // a worker still runs.
  const BackendEnvironment& environment = backend_environment();
  const auto stored = store::append_local_message(store, conversation, sender, "attachment",
                                                  bytes_of(body), *environment.wall_clock,
                                                  *environment.random);
  // As with a failed queue insert, a copy that no message names is removed again.
  if (!stored) {
    std::error_code ignored;
    fs::remove(*staged, ignored);
    co_return std::string(kNoteFailed) + stored.error().outermost_phrase();
  }
  // Success and failure are both plain status texts, so the result handler shows whatever comes
  // back without telling them apart.
  co_return std::string(kKeptInNotes);
}

// Copies a kept file to `destination` under a temporary name and renames it when complete.
boost::asio::awaitable<backend::MediaFetchResult> copy_kept_file(fs::path source,
                                                                 fs::path destination) {
  const auto failed = [](std::string_view what) {
    return std::unexpected(std::string("Сохранение файла: ") + std::string(what));
  };
  // The source is opened before the partial file is created, so a missing copy fails without
  // leaving anything at the destination.
  std::ifstream input(source, std::ios::binary);
  if (!input) co_return failed(kNoLocalFile);
  auto partial = delivery::PartialFile::create(destination, *backend_environment().random);
  if (!partial) co_return std::unexpected(backend::saving_failure_text(partial.error()));
  std::array<char, 64 * 1024> buffer{};
  // A short last read sets the stream's fail state but still counts its bytes, so the tail is
  // appended before the loop ends: 150000 bytes arrive as 65536, 65536 and 18928. When the size is
  // an exact multiple of the buffer, one more read gets 0 bytes and breaks out.
  while (input) {
    input.read(buffer.data(), buffer.size());
    const auto got = static_cast<std::size_t>(input.gcount());
    if (got == 0) break;
    if (auto appended = (*partial)->append(
            {reinterpret_cast<const std::uint8_t*>(buffer.data()), got});
        !appended) {
      co_return std::unexpected(backend::saving_failure_text(appended.error()));
    }
  }
  // The loop ends the same way at the end of the file and on a read error; only bad() tells them
  // apart. The test must come before commit(), or a cut-off copy would receive the final name.
  if (input.bad()) co_return failed(kNoLocalFile);
  if (auto committed = (*partial)->commit(); !committed) {
    co_return std::unexpected(backend::saving_failure_text(committed.error()));
  }
  co_return backend::MediaFetchResult{};
}

void show_in_viewer(ChatBackend& object, const std::string& source, const std::string& kind,
                    const std::string& name) {
  // Each setter emits its signal at once, so the viewer is opened last, when source, kind and name
  // already belong to the new file.
  object.setMedia_viewer_source(to_interface_text(source));
  object.setMedia_viewer_kind(to_interface_text(kind));
  object.setMedia_viewer_name(to_interface_text(name));
  object.setMedia_viewer_open(true);
}

// Posts the fetch workers' results to the interface thread; a worker that ended in a fault
// without a result still takes its count off `busy`.
class QueuedFetchResults final : public backend::MediaFetchResults {
 public:
  QueuedFetchResults(QtThreadHandle handle, std::string media_kind, std::string file_name)
      : handle_(std::move(handle)), media_kind_(std::move(media_kind)),
        file_name_(std::move(file_name)) {}

  // The id is not needed: the kind and the name to show were fixed when the worker was started.
  // The handler gives up its busy count before it looks at the result, so a failed fetch releases
  // it too.
  void post_opened(const Uuid&, backend::CachedMediaResult result) override {
    queue_result(handle_, [kind = media_kind_, name = file_name_,
                           owned = std::make_unique<backend::CachedMediaResult>(
                               std::move(result))](ChatBackend& object) {
      end_busy_operation(object);
      if (!*owned) {
        object.setStatus(to_interface_text(owned->error()));
        return;
      }
      show_in_viewer(object, **owned, kind, name);
      object.setStatus(to_interface_text(kReady));
    });
    // Tells release() that a queued handler already takes this operation's count away; without it
    // the count would be lowered twice.
    posted_ = true;
  }
  void post_saved(const Uuid&, backend::MediaFetchResult result) override {
    queue_result(handle_, [owned = std::make_unique<backend::MediaFetchResult>(std::move(result))](
                              ChatBackend& object) { apply_saved(object, *owned); });
    posted_ = true;
  }
  // Neither of the workers started with this class fetches a voice note, so there is no count to
  // give back here.
  void post_voice(const Uuid&, backend::CachedMediaResult) override {}

  // Static, so that copying a kept file, which uses no QueuedFetchResults object, ends with the
  // same status and the same busy step.
  static void apply_saved(ChatBackend& object, const backend::MediaFetchResult& result) {
    end_busy_operation(object);
    object.setStatus(to_interface_text(result ? std::string(kSaved) : result.error()));
  }

  // To be called once, after the worker function has returned. If a result was posted, its handler
  // lowers the count; if not, this queues the missing decrement. Either way the operation takes
  // away exactly the one it added.
  void release() {
    if (!posted_) queue_result(handle_, [](ChatBackend& object) { end_busy_operation(object); });
    handle_.reset();
  }

 private:
  QtThreadHandle handle_;
  std::string media_kind_;
  std::string file_name_;
  bool posted_ = false;
};

// The failure handler for workers started with start_worker. It touches only the count, so the
// status text stays as it was.
void end_busy_after_fault(ChatBackend& object) { end_busy_operation(object); }

}  // namespace
}  // namespace zb::bridge

// Checks the file on the interface thread, then takes one of two ways: a file in the
// saved-messages conversation is kept by keep_on_device, any other is handed to stage_and_deliver.
// Each refusal comes before the busy count is raised, so an early return owes nothing.
void ChatBackend::send_attachment(const QString& local_path) {
  using namespace zb::bridge;
  run_guarded(ZB_BACKEND_ENTRY("send_attachment"), [&] {
    const auto path = local_path_from_url(local_path);
    if (!path) {
      setStatus(to_interface_text(kPickLocalFile));
      return;
    }
    std::error_code error;
    // status() follows symbolic links, so a link to a regular file is accepted while a folder or a
    // device is not.
    const auto status = fs::status(*path, error);
    // The size is asked only when the first call succeeded, since a second call with the same
    // error code could overwrite the first error.
    const std::uintmax_t size = error ? 0 : fs::file_size(*path, error);
    if (error || !fs::is_regular_file(status)) {
      setStatus(to_interface_text(kCannotOpenPicked));
      return;
    }
    // Both ends are inclusive, so an empty file is refused and a file of 1 byte passes.
    if (size < 1 || size > kLargestAttachment) {
      setStatus(to_interface_text(kSizeRefused));
      return;
    }
    // The type stays empty until the name has passed the check below.
    PickedFile file{*path, path->filename().string(), "", size};
    if (file.file_name.empty() || !zb::is_valid_utf8(file.file_name)) {
      setStatus(to_interface_text(kBadFileName));
      return;
    }
    file.mime = std::string(zb::backend::mime_type_for_path(*path));
    const ChatBackendState& state = *state_;
    const BackendEnvironment& environment = backend_environment();
    // Decided before task_input is asked, so a file kept on this device does not depend on what a
    // network task needs.
    if (state.selected_conversation && in_saved_messages(state)) {
      const auto account = zb::store::load_local_account(*state.store);
      // The account supplies the device id that the stored message names as its sender.
      if (!account || !*account) return;
      begin_busy_operation(*this);
      setStatus(to_interface_text(kStaging));
      // The store, the conversation and the file go in by value: the user may select another
      // conversation while the worker runs, and the file still lands in the one chosen here.
      start_worker(qt_thread(),
                   keep_on_device(*state.store, *state.selected_conversation,
                                  (*account)->device_id, zb::Uuid::random(*environment.random),
                                  std::move(file)),
                   [](ChatBackend& object, std::string outcome) {
                     end_busy_operation(object);
                     object.setStatus(to_interface_text(outcome));
                     // Reloads after a failure too, and reloads whatever conversation is selected
                     // by then.
                     object.reload_selected_conversation();
                   },
                   &end_busy_after_fault);
      return;
    }
    auto input = task_input(*this);
    if (!input) return;
    zb::backend::MediaDeliveryInputs inputs;
    // Moves the common part into the base of `inputs`; the fields that belong to a media delivery
    // are filled in one by one below.
    static_cast<zb::backend::TaskInput&>(inputs) = std::move(*input);
    // Made before any work starts, because this one id names the staged copy and the queue entry
    // and goes with the inputs into the delivery pass.
    inputs.client_event_id = zb::Uuid::random(*environment.random);
    inputs.conversation_id = *state.selected_conversation;
    inputs.now_ms = zb::now_unix_ms(*environment.wall_clock);
    begin_busy_operation(*this);
    setStatus(to_interface_text(kStaging));
    // The conversation is passed by value beside `inputs`, so the queue entry keeps the one
    // selected at this moment.
    start_worker(qt_thread(),
                 stage_and_deliver(std::move(inputs), *state.selected_conversation,
                                   std::move(file), environment.tasks.deliver_media),
                 [](ChatBackend& object, zb::backend::MediaDeliveryResult outcome) {
                   end_busy_operation(object);
                   object.setStatus(to_interface_text(zb::backend::media_delivery_status(
                       zb::backend::MediaKind::attachment, outcome)));
                   object.reload_selected_conversation();
                 },
                 &end_busy_after_fault);
  });
}

void ChatBackend::save_attachment(std::int32_t index, const QString& destination_path) {
  using namespace zb::bridge;
  run_guarded(ZB_BACKEND_ENTRY("save_attachment"), [&] {
    const ChatBackendState& state = *state_;
    const zb::wire::LocalMessage* row = message_row(state, index);
    if (row == nullptr || row->content_kind != "attachment") return;
    // Tested before the two ways part, so a pending row is refused in either kind of conversation.
    if (row->pending) {
      setStatus(to_interface_text(kStillQueued));
      return;
    }
    // A kept file is copied from this device and needs no task input. Its missing copy is reported
    // before a missing destination.
    if (state.selected_conversation && in_saved_messages(state)) {
      const auto copy = kept_copy_of(*state.store, *row, kKeptFileSuffix);
      const auto destination = local_path_from_url(destination_path);
      if (!copy) {
        setStatus(to_interface_text(kNoLocalFile));
        return;
      }
      if (!destination) {
        setStatus(to_interface_text(kPickFolder));
        return;
      }
      begin_busy_operation(*this);
      setStatus(to_interface_text(kDownloading));
      start_worker(qt_thread(), copy_kept_file(*copy, *destination),
                   [](ChatBackend& object, zb::backend::MediaFetchResult outcome) {
                     QueuedFetchResults::apply_saved(object, outcome);
                   },
                   &end_busy_after_fault);
      return;
    }
    auto input = task_input(*this);
    if (!input) return;
    auto destination = local_path_from_url(destination_path);
    // Checked before the busy count is raised: no worker would be there to lower it again.
    if (!destination) {
      setStatus(to_interface_text(kPickFolder));
      return;
    }
    begin_busy_operation(*this);
    setStatus(to_interface_text(kDownloading));
    // The captures are evaluated here, on the interface thread, while `row` still points into the
    // loaded messages; the thread itself works from the captured inputs.
    zb::net::start_detached_thread(
        [inputs = fetch_inputs(std::move(*input), *state.selected_conversation, *row),
         destination = std::move(*destination),
         results = std::make_shared<QueuedFetchResults>(qt_thread(), "", "")]() mutable {
          zb::backend::run_save_attachment_worker(std::move(inputs), std::move(destination),
                                                  *results);
          // Must follow the worker function, since only then is it known whether a result was
          // posted.
          results->release();
        });
  });
}

// Shows the file from one of three places: the inline thumbnail of a message still pending, the
// copy kept on this device, or the media cache filled by a worker. Only the last one raises the
// busy count; the other two finish within this call.
void ChatBackend::open_attachment(std::int32_t index) {
  using namespace zb::bridge;
  run_guarded(ZB_BACKEND_ENTRY("open_attachment"), [&] {
    const ChatBackendState& state = *state_;
    const zb::wire::LocalMessage* row = message_row(state, index);
    if (row == nullptr) return;
    const auto view = zb::backend::attachment_view_of(*row);
    // An empty media kind means there is nothing the viewer could show, so the call ends without a
    // status.
    if (!view || view->media_kind.empty()) return;
    const std::string file_name = zb::backend::attachment_file_name(*row);
    if (row->pending) {
      if (!view->thumbnail_data_url) {
        setStatus(to_interface_text(kNotYetSent));
        return;
      }
      show_in_viewer(*this, *view->thumbnail_data_url, view->media_kind, file_name);
      return;
    }
    if (state.selected_conversation && in_saved_messages(state)) {
      const auto copy = kept_copy_of(*state.store, *row, kKeptFileSuffix);
      if (!copy) return;
      std::error_code error;
      const auto url = zb::backend::local_file_url(*copy);
      // The row can name a copy whose file is gone from the disk, so the file itself is checked
      // before the viewer gets its URL.
      if (!fs::is_regular_file(*copy, error) || !url) {
        setStatus(to_interface_text(kNoLocalFile));
        return;
      }
      show_in_viewer(*this, *url, view->media_kind, file_name);
      setStatus(to_interface_text(kReady));
      return;
    }
    auto input = task_input(*this);
    if (!input) return;
    // The name is derived from the message id as well as the file name, as different messages may
    // carry files of the same name.
    fs::path cache_path = zb::backend::media_cache_folder(*state.store) /
                          zb::backend::attachment_cache_name(row->client_event_id, file_name);
    begin_busy_operation(*this);
    setStatus(to_interface_text(kOpening));
    zb::net::start_detached_thread(
        [inputs = fetch_inputs(std::move(*input), *state.selected_conversation, *row),
         cache_path = std::move(cache_path),
         results = std::make_shared<QueuedFetchResults>(qt_thread(), view->media_kind,
                                                        file_name)]() mutable {
          zb::backend::run_open_attachment_worker(std::move(inputs), std::move(cache_path),
                                                  *results);
          results->release();
        });
  });
}

void ChatBackend::close_attachment_viewer() {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("close_attachment_viewer"), [&] {
    // The reverse of show_in_viewer: closing comes first, so a handler that sees the emptied
    // source already finds the viewer closed.
    setMedia_viewer_open(false);
    setMedia_viewer_source(QString());
    setMedia_viewer_kind(QString());
    setMedia_viewer_name(QString());
  });
}
