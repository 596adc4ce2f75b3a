/*
 * Fetches the media of a message in two layers. A worker function is the entry: it runs one of the
 * fetch coroutines to its end with run_worker_task and posts the outcome under the message's id.
 * The coroutine builds an API client, awaits the download and turns an error into the status text
 * to show. The open and voice workers first ensure the cache folder and skip the download when the
 * file is already there, so the cache on disk is what links one run to the next.
 */
#include "backend/attachments/media_fetch.hpp"

#include "backend/logs/backend_log.hpp"
#include "backend/runtime/worker_task.hpp"

#include <fmt/format.h>

#include <boost/url/url.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <utility>

#include "zb/base/private_files.hpp"
#include "zb/delivery/blob_download.hpp"
#include "zb/delivery/partial_file.hpp"
#include "zb/net/runtime.hpp"

namespace zb::backend {
namespace {

constexpr std::size_t kMaxCacheExtension = 12;

std::string with_message(std::string_view prefix, const Error& error) {
  return fmt::format("{}: {}", prefix, error.outermost_phrase());
}

Result<net::ApiClient> full_client(const MediaFetchInputs& inputs) {
  return net::new_api_client(inputs.store.path, inputs.origin, inputs.access_token,
                             inputs.device_id, inputs.state_key);
}

// Creates the cache folder, private to this user; the text of `prefix` and the reason when it
// cannot be.
std::expected<void, std::string> ensure_folder(const std::filesystem::path& folder,
                                               std::string_view prefix) {
  auto created = create_private_folder(folder);
  if (!created) return std::unexpected(fmt::format("{}: {}", prefix, created.error().cause()));
  return {};
}

// The file's presence is the whole test; its content is not looked at. This holds only as long as
// nothing incomplete is put under a cache name. A path that cannot be examined counts as not
// cached, which leads to a new download.
bool is_cached(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}

CachedMediaResult url_of_cached(const std::filesystem::path& path, std::string_view failure_text) {
  auto url = local_file_url(path);
  if (!url) return std::unexpected(std::string(failure_text));
  return std::move(*url);
}

}  // namespace

boost::asio::awaitable<MediaFetchResult> fetch_attachment_for_viewing(
    MediaFetchInputs inputs, std::filesystem::path cache_path) {
  auto client = full_client(inputs);
  if (!client) co_return std::unexpected(with_message("E2EE", client.error()));
  auto written = co_await delivery::download_attachment_to_file(
      *client, inputs.content_text, inputs.conversation_id, inputs.client_event_id, cache_path);
  if (!written) co_return std::unexpected(with_message("Загрузка вложения", written.error()));
  co_return MediaFetchResult{};
}

boost::asio::awaitable<MediaFetchResult> fetch_attachment_to_file(
    MediaFetchInputs inputs, std::filesystem::path destination_path) {
  auto client = full_client(inputs);
  if (!client) co_return std::unexpected(with_message("E2EE", client.error()));
  auto written = co_await delivery::download_attachment_to_file(
      *client, inputs.content_text, inputs.conversation_id, inputs.client_event_id,
      destination_path);
  if (!written) {
    // A failure to write at the destination gets a text about the folder or disk; any other one is
    // reported as a failed download.
    if (delivery::is_local_file_error(written.error())) {
      co_return std::unexpected(saving_failure_text(written.error()));
    }
    co_return std::unexpected(with_message("Скачивание файла", written.error()));
  }
  co_return MediaFetchResult{};
}

std::string saving_failure_text(const Error& error) {
  write_log_line("save file: " + error.to_string());
  // Only a local file's errors carry the system's error number.
  const auto& code = error.code();
  // The domain is tested because the detail of another domain could hold the same number with
  // another meaning. Without a local file error the number is 0, which no case below matches, so
  // the general text is returned.
  const auto number = code && code->domain == delivery::kLocalFileErrorDomain ? code->detail : 0;
  switch (number) {
    case EACCES:
    case EPERM:
    case EROFS:
      return "Не удалось сохранить файл: нет прав на запись в эту папку";
    case ENOENT:
    case ENOTDIR:
      return "Не удалось сохранить файл: папка не найдена";
    case ENOSPC:
    case EDQUOT:
      return "Не удалось сохранить файл: на диске нет места";
    case EISDIR:
      return "Не удалось сохранить файл: под этим именем уже есть папка";
    default:
      return "Не удалось сохранить файл в выбранную папку";
  }
}

// Unlike the attachment tasks, this one writes no file: the bytes go back to
// run_play_voice_worker, which stores them in the cache.
boost::asio::awaitable<VoiceFetchResult> fetch_voice_note_for_playback(MediaFetchInputs inputs) {
  auto client = full_client(inputs);
  if (!client) co_return std::unexpected(std::string("Не удалось запустить E2EE"));
  auto played = co_await delivery::download_voice_note(*client, inputs.content_text,
                                                       inputs.conversation_id,
                                                       inputs.client_event_id);
  if (!played) {
    co_return std::unexpected(with_message("Не удалось расшифровать голосовое", played.error()));
  }
  co_return std::move(*played);
}

std::filesystem::path media_cache_folder(const store::LocalStore& store) {
  return store.path.parent_path() / "media-cache";
}

std::string attachment_cache_name(const Uuid& client_event_id, std::string_view file_name) {
  std::string extension;
  const auto dot = file_name.rfind('.');
  if (dot != std::string_view::npos) extension = std::string(file_name.substr(dot + 1));
  // Only the text after the last full stop is weighed: "photo.JPG" keeps "JPG" and "a.tar.gz"
  // keeps "gz", while "note.", "x.b/c" and a name without a full stop end in "media". As letters
  // and digits alone pass, no path separator gets through.
  const bool usable = !extension.empty() && extension.size() <= kMaxCacheExtension &&
                      std::all_of(extension.begin(), extension.end(), [](unsigned char c) {
                        // The ASCII test comes first so that no locale lets a higher byte through,
                        // and unsigned char keeps isalnum's argument in its valid range.
                        return c < 0x80 && std::isalnum(c);
                      });
  if (!usable) return client_event_id.to_string() + ".media";
  return client_event_id.to_string() + "." + extension;
}

std::string voice_cache_name(const Uuid& client_event_id) {
  return fmt::format("voice-{}.wav", client_event_id.to_string());
}

std::expected<std::string, std::string> local_file_url(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return std::unexpected(error.message());
  boost::urls::url url;
  url.set_scheme("file");
  url.set_encoded_host("");
  // Normalising removes "." and ".." parts without touching the disk, and set_path percent-encodes
  // what a URL path cannot hold, so a space becomes %20.
  url.set_path(absolute.lexically_normal().generic_string());
  return std::string(url.buffer());
}

void run_open_attachment_worker(MediaFetchInputs inputs, std::filesystem::path cache_path,
                                MediaFetchResults& results) {
  // Copied out first, because inputs is moved into the task below while the id is still needed for
  // posting.
  const Uuid client_event_id = inputs.client_event_id;
  if (auto folder = ensure_folder(cache_path.parent_path(), "Кэш вложений"); !folder) {
    results.post_opened(client_event_id, std::unexpected(std::move(folder.error())));
    return;
  }
  if (!is_cached(cache_path)) {
    auto fetched = run_worker_task(fetch_attachment_for_viewing(std::move(inputs), cache_path));
    // The result has two layers: an empty outer one means the task gave no outcome, and the worker
    // ends without posting; the inner one holds success or the status text.
    if (!fetched) return;
    if (!*fetched) {
      results.post_opened(client_event_id, std::unexpected(std::move(fetched->error())));
      return;
    }
  }
  results.post_opened(client_event_id,
                      url_of_cached(cache_path, "Не удалось открыть локальный файл"));
}

void run_save_attachment_worker(MediaFetchInputs inputs, std::filesystem::path destination_path,
                                MediaFetchResults& results) {
  const Uuid client_event_id = inputs.client_event_id;
  // Saving neither looks at nor fills the media cache: each run downloads anew, straight to the
  // destination.
  if (auto saved = run_worker_task(
          fetch_attachment_to_file(std::move(inputs), std::move(destination_path)))) {
    results.post_saved(client_event_id, std::move(*saved));
  }
}

void run_play_voice_worker(MediaFetchInputs inputs, MediaFetchResults& results) {
  const Uuid client_event_id = inputs.client_event_id;
  // Has to come before inputs is moved further down, since the folder is derived from its store.
  const std::filesystem::path folder = media_cache_folder(inputs.store);
  if (auto made = ensure_folder(folder, "Кэш голосовых"); !made) {
    results.post_voice(client_event_id, std::unexpected(std::move(made.error())));
    return;
  }
  const std::filesystem::path cache_path = folder / voice_cache_name(client_event_id);
  if (!is_cached(cache_path)) {
    auto played = run_worker_task(fetch_voice_note_for_playback(std::move(inputs)));
    if (!played) return;
    if (!*played) {
      results.post_voice(client_event_id, std::unexpected(std::move(played->error())));
      return;
    }
    // The post carries a URL, not the bytes, so the file has to be written first; the next
    // playback of this message then finds it in the cache.
    if (auto saved = delivery::write_file_completely(cache_path, **played); !saved) {
      results.post_voice(client_event_id,
                         std::unexpected(with_message("Не удалось сохранить голосовое в кэш",
                                                      saved.error())));
      return;
    }
  }
  results.post_voice(client_event_id,
                     url_of_cached(cache_path, "Не удалось открыть голосовое из локального кэша"));
}

}  // namespace zb::backend
