#pragma once

// The media fetch tasks: opening an attachment from the media cache, saving it where the user
// chose, and fetching a voice note for playback, each downloaded and verified against the
// message's content record. Their workers name the cache files, reuse complete ones, and post
// the result for the message they were started for.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/runtime/task_input.hpp"
#include "zb/base/base64.hpp"
#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"

namespace zb::backend {

// What a worker hands its task besides the common input; the task owns it.
struct MediaFetchInputs : TaskInput {
  Uuid conversation_id;  // the conversation the message was opened in
  Uuid client_event_id;  // the message's
  std::string content_text;  // the message's content record, as it arrived
};

// Success, or the status text the interface shows.
using MediaFetchResult = std::expected<void, std::string>;
using VoiceFetchResult = std::expected<Bytes, std::string>;

// The decrypted attachment at `cache_path`. The file appears there only once complete and
// verified; a failed task leaves no file behind.
boost::asio::awaitable<MediaFetchResult> fetch_attachment_for_viewing(
    MediaFetchInputs inputs, std::filesystem::path cache_path);
// The decrypted attachment at `destination_path`, replacing a file there only once complete.
boost::asio::awaitable<MediaFetchResult> fetch_attachment_to_file(
    MediaFetchInputs inputs, std::filesystem::path destination_path);
// The decrypted voice note (a WAV file) in memory.
boost::asio::awaitable<VoiceFetchResult> fetch_voice_note_for_playback(MediaFetchInputs inputs);

// The status text of a file that could not be written where the user chose, by the system's
// reason (no right to write there, no such folder, no room, a folder of that name); the error
// itself goes to the log.
std::string saving_failure_text(const Error& error);

// The media cache: the folder "media-cache" beside the database file.
std::filesystem::path media_cache_folder(const store::LocalStore& store);
// The cache file name of an attachment: the message's id, a full stop and the extension of the
// peer's file name when it is 1 to 12 ASCII letters and digits (its case kept), else "media".
// The rest of the peer's name never reaches the path.
std::string attachment_cache_name(const Uuid& client_event_id, std::string_view file_name);
// "voice-{id}.wav".
std::string voice_cache_name(const Uuid& client_event_id);
// A "file://" URL of an absolute form of `path`.
std::expected<std::string, std::string> local_file_url(const std::filesystem::path& path);

// What the open and play workers post: the cache file's URL, or a status text.
using CachedMediaResult = std::expected<std::string, std::string>;

// The seam through which the fetch workers hand their results to the interface thread; each
// result names the message it is for.
class MediaFetchResults {
 public:
  virtual ~MediaFetchResults() = default;
  virtual void post_opened(const Uuid& client_event_id, CachedMediaResult result) = 0;
  virtual void post_saved(const Uuid& client_event_id, MediaFetchResult result) = 0;
  virtual void post_voice(const Uuid& client_event_id, CachedMediaResult result) = 0;
};

// The worker bodies: each builds its own run time and posts one result. The open and play
// workers create the cache folder and run their task only when no complete cache file exists.
// `cache_path` is the attachment's file in the media cache (`attachment_cache_name`).
void run_open_attachment_worker(MediaFetchInputs inputs, std::filesystem::path cache_path,
                                MediaFetchResults& results);
void run_save_attachment_worker(MediaFetchInputs inputs, std::filesystem::path destination_path,
                                MediaFetchResults& results);
void run_play_voice_worker(MediaFetchInputs inputs, MediaFetchResults& results);

}  // namespace zb::backend
