// The media fetch tasks and their workers on the real devserver: the attachment opened from the
// media cache, saved where the user chose, and the voice note fetched for playback; the texts
// the user sees when a task fails, and the names the cache files get.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backend/attachments/media_fetch.hpp"
#include "devserver_blob_fixture.hpp"

namespace zb::backend {
namespace {

using blobs::testing::DevserverBlobTest;
using blobs::testing::read_file;
using blobs::testing::seeded_bytes;
using blobs::testing::wav_file;
using blobs::testing::write_file;

// The lists keep results in posting order, one list per kind of worker, each beside the id the
// worker posted it under. Tests can therefore check that a worker reported exactly once and for
// the right message. There is no lock, so a test reads the lists only after the worker function
// has returned.
class RecordedFetchResults : public MediaFetchResults {
 public:
  void post_opened(const Uuid& id, CachedMediaResult result) override {
    opened.emplace_back(id, std::move(result));
  }
  void post_saved(const Uuid& id, MediaFetchResult result) override {
    saved.emplace_back(id, std::move(result));
  }
  void post_voice(const Uuid& id, CachedMediaResult result) override {
    voice.emplace_back(id, std::move(result));
  }
  std::vector<std::pair<Uuid, CachedMediaResult>> opened;
  std::vector<std::pair<Uuid, MediaFetchResult>> saved;
  std::vector<std::pair<Uuid, CachedMediaResult>> voice;
};

// A success turns into a plain word instead of a call to error() on a result that holds none, so
// an unexpected success shows up as a readable mismatch.
std::string text_of(const auto& result) { return result ? std::string("success") : result.error(); }

// Decrypted files are for their owner alone.
bool owner_only(const std::filesystem::path& path) {
  using std::filesystem::perms;
  // The comparison is exact: 0600 passes, while 0644 or an added execute bit fails. A missing file
  // fails as well, because its permissions are reported as unknown.
  return std::filesystem::status(path).permissions() == (perms::owner_read | perms::owner_write);
}

class MediaFetchTest : public DevserverBlobTest {
 protected:
  // An empty token selects the receiver's real one, so a test of a missing token has to pass
  // blanks such as a space or a tab, which go through unchanged.
  MediaFetchInputs inputs(std::string content_text, std::string token = "") const {
    return {store::LocalStore{folder_.path() / "client.sqlite3"},
            server_->origin(),
            token.empty() ? receiver_->access_token : token,
            receiver_->device_id,
            {},
            conversation_,
            event_,
            std::move(content_text)};
  }

  // The folder is derived from the same database path that inputs() uses. If the two paths drifted
  // apart, the checks for an empty cache would look in the wrong place and prove nothing.
  std::filesystem::path cache_folder() const {
    return media_cache_folder(store::LocalStore{folder_.path() / "client.sqlite3"});
  }
  std::filesystem::path cache_path() const {
    return cache_folder() / attachment_cache_name(event_, "report.pdf");
  }

  // The names in the cache folder, or none when there is no folder.
  std::vector<std::string> cached_names() const {
    std::vector<std::string> names;
    std::error_code ignored;
    // With an error_code, a folder that cannot be opened gives the end iterator instead of an
    // exception, so the loop is skipped and the list stays empty.
    for (const auto& entry : std::filesystem::directory_iterator(cache_folder(), ignored)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

TEST_F(MediaFetchTest, TheOpenWorkerCachesTheFileAndReusesIt) {
  const Bytes original = seeded_bytes(3000, 21);
  const std::string content = wire::write_attachment_content(upload_attachment(original));
  RecordedFetchResults results;
  // The result is read straight after this call, so the worker has to post before it returns.
  run_open_attachment_worker(inputs(content), cache_path(), results);
  ASSERT_EQ(results.opened.size(), 1u);
  EXPECT_EQ(results.opened[0].first, event_);
  EXPECT_EQ(results.opened[0].second, local_file_url(cache_path()));
  EXPECT_TRUE(read_file(cache_path()) == original);
  EXPECT_TRUE(owner_only(cache_path()));
  // Exactly one name in the folder also shows that no partial or temporary file stayed behind next
  // to the finished one.
  EXPECT_EQ(cached_names(), std::vector<std::string>{cache_path().filename().string()});

  // A complete cache file is used as it is: no server is asked.
  MediaFetchInputs offline = inputs(content);
  // No server is expected at this origin, so a run that went to the network would post an error
  // text instead of the file URL.
  offline.origin = "https://127.0.0.1:1";
  run_open_attachment_worker(std::move(offline), cache_path(), results);
  // The recorder is shared by both runs, so the second result is appended at index 1.
  ASSERT_EQ(results.opened.size(), 2u);
  EXPECT_EQ(results.opened[1].second, local_file_url(cache_path()));
}

TEST_F(MediaFetchTest, FailedTasksNameTheirStepAndLeaveNoFile) {
  const std::string content = wire::write_attachment_content(upload_attachment(seeded_bytes(900, 22)));
  // The folder is made up front, so the later check for an empty cache lists a real folder and
  // does not pass merely because the folder is absent.
  std::filesystem::create_directories(cache_folder());
  const auto folder_destination = folder_.path() / "a-folder";
  std::filesystem::create_directories(folder_destination);
  const auto plain_file = folder_.path() / "plain.txt";
  // A regular file used as a parent makes the system report ENOTDIR rather than ENOENT; the user
  // is to read the same text for both.
  write_file(plain_file, Bytes(1, 1));

  struct Case {
    std::string name;
    // Each task is kept as a callable, so its coroutine is created only when its case runs. The
    // lambdas capture locals by reference, which works because the loop is in the same function.
    std::function<boost::asio::awaitable<MediaFetchResult>()> task;
    std::string expected;  // the start of the status text
  };
  const std::vector<Case> cases = {
      {"viewing a record that is not JSON",
       [&] { return fetch_attachment_for_viewing(inputs("not json"), cache_path()); },
       "Загрузка вложения: decode E2EE attachment metadata"},
      {"viewing a record bound to another message",
       [&] {
         MediaFetchInputs other = inputs(content);
         // The conversation's id is a well-formed id that is not this message's. The record itself
         // still decodes, and the failure comes from comparing the ids.
         other.client_event_id = conversation_;
         return fetch_attachment_for_viewing(std::move(other), cache_path());
       },
       "Загрузка вложения: attachment metadata binding mismatch"},
      {"viewing without a token", [&] {
         return fetch_attachment_for_viewing(inputs(content, " "), cache_path());
       }, "E2EE: access token cannot be empty"},
      {"saving a record that is not JSON",
       [&] { return fetch_attachment_to_file(inputs("[]"), folder_.path() / "saved.pdf"); },
       "Скачивание файла: decode E2EE attachment metadata"},
      {"saving onto a folder",
       [&] { return fetch_attachment_to_file(inputs(content), folder_destination); },
       "Не удалось сохранить файл: под этим именем уже есть папка"},
      {"saving into a missing folder",
       [&] { return fetch_attachment_to_file(inputs(content), folder_.path() / "no" / "x.pdf"); },
       "Не удалось сохранить файл: папка не найдена"},
      {"saving under a file as if it were a folder",
       [&] {
         return fetch_attachment_to_file(inputs(content), plain_file / "x.pdf");
       },
       "Не удалось сохранить файл: папка не найдена"},
      {"saving without a token",
       [&] { return fetch_attachment_to_file(inputs(content, "\t"), folder_.path() / "x.pdf"); },
       "E2EE: access token cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::WorkerRuntime runtime;
    // The closure is a temporary that lives until run returns. The coroutine needs that, because
    // it reaches its captures through the closure.
    auto result = runtime.run([&]() -> boost::asio::awaitable<Result<MediaFetchResult>> {
      co_return co_await c.task();
    }());
    // Two results are nested here: the outer one tells whether the runtime ran the coroutine at
    // all, the inner one is the task's own outcome, which has to be a failure.
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_TRUE(result->error().starts_with(c.expected)) << result->error();
    EXPECT_TRUE(cached_names().empty());
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "saved.pdf"));
  }
  // A refused save must leave the folder standing under that name, neither removed nor replaced by
  // a file.
  EXPECT_TRUE(std::filesystem::is_directory(folder_destination));
}

// The reason the user reads follows the system's error of writing the file; an error that is
// not about the file names no reason.
TEST(SavingFailureText, NamesTheReasonBySystemError) {
  struct Case {
    int number;
    std::string_view expected;
  };
  // Several error numbers share one text: three for missing rights, two for a missing folder, two
  // for a full disk. EIO has no reason of its own and gets the general sentence.
  const std::vector<Case> cases = {
      {EACCES, "Не удалось сохранить файл: нет прав на запись в эту папку"},
      {EPERM, "Не удалось сохранить файл: нет прав на запись в эту папку"},
      {EROFS, "Не удалось сохранить файл: нет прав на запись в эту папку"},
      {ENOENT, "Не удалось сохранить файл: папка не найдена"},
      {ENOTDIR, "Не удалось сохранить файл: папка не найдена"},
      {ENOSPC, "Не удалось сохранить файл: на диске нет места"},
      {EDQUOT, "Не удалось сохранить файл: на диске нет места"},
      {EISDIR, "Не удалось сохранить файл: под этим именем уже есть папка"},
      {EIO, "Не удалось сохранить файл в выбранную папку"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    // The error carries a path and system wording on purpose: the exact comparison below shows
    // that neither reaches the user.
    const Error error = Error("write /home/a/.x.partial: system text")
                            .set_code({delivery::kLocalFileErrorDomain, 0, c.number});
    EXPECT_EQ(saving_failure_text(error), c.expected);
  }
  // An error without any code ends in the same general sentence as EIO.
  EXPECT_EQ(saving_failure_text(Error("no code")), "Не удалось сохранить файл в выбранную папку");
}

TEST_F(MediaFetchTest, TheSaveWorkerReplacesAnExistingFile) {
  const Bytes original = seeded_bytes(5000, 23);
  const std::string content = wire::write_attachment_content(upload_attachment(original));
  const auto destination = folder_.path() / "saved.pdf";
  write_file(destination, Bytes(10, 1));
  // The old file is readable by everyone, so the last check proves that saving does not carry the
  // old permissions over.
  std::filesystem::permissions(destination, std::filesystem::perms(0644));
  RecordedFetchResults results;
  run_save_attachment_worker(inputs(content), destination, results);
  ASSERT_EQ(results.saved.size(), 1u);
  EXPECT_EQ(results.saved[0].first, event_);
  // The streamed error() is evaluated only when the expectation fails, so it is not called on a
  // success.
  EXPECT_TRUE(results.saved[0].second) << results.saved[0].second.error();
  EXPECT_TRUE(read_file(destination) == original);
  EXPECT_TRUE(owner_only(destination));
}

TEST_F(MediaFetchTest, TheVoiceWorkerCachesOnlyAVerifiedNote) {
  const Bytes wav = wav_file(30'000);
  const auto path = folder_.path() / "voice.wav";
  write_file(path, wav);
  const delivery::StagedFile file{conversation_, event_, path, "voice.wav", "audio/wav", 2000, {}};
  // The note is sealed and uploaded once by the sender; the cases below vary only what the
  // receiving side is given.
  auto sealed = blobs::testing::run(delivery::upload_staged_voice_note(client_of(*sender_), file));
  ASSERT_TRUE(sealed) << sealed.error().to_string();
  const std::string content = wire::write_voice_note_content(*sealed);

  struct Case {
    std::string name;
    MediaFetchInputs inputs;
    std::string expected;  // a status text, or empty for the cache file's URL
  };
  MediaFetchInputs other_message = inputs(content);
  other_message.client_event_id = conversation_;
  std::vector<Case> cases;
  cases.push_back({"bound to another message", std::move(other_message),
                   "Не удалось расшифровать голосовое: voice-note metadata binding mismatch"});
  cases.push_back({"not a voice-note record", inputs("{}"),
                   "Не удалось расшифровать голосовое: decode E2EE voice-note metadata"});
  cases.push_back({"without a token", inputs(content, " "), "Не удалось запустить E2EE"});
  // The successful case has to stay last: it leaves a file in the cache folder, and the failing
  // cases expect that folder to be empty.
  cases.push_back({"the note itself", inputs(content), ""});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The id is copied before the inputs are moved into the worker. It differs between cases,
    // since the first one carries a foreign id.
    const Uuid id = c.inputs.client_event_id;
    RecordedFetchResults results;
    run_play_voice_worker(std::move(c.inputs), results);
    ASSERT_EQ(results.voice.size(), 1u);
    EXPECT_EQ(results.voice[0].first, id);
    const auto cached = cache_folder() / voice_cache_name(id);
    if (c.expected.empty()) {
      EXPECT_EQ(results.voice[0].second, local_file_url(cached));
      EXPECT_TRUE(read_file(cached) == wav);
      EXPECT_TRUE(owner_only(cached));
    } else {
      EXPECT_EQ(text_of(results.voice[0].second), c.expected);
      EXPECT_TRUE(cached_names().empty());
    }
  }
}

TEST(MediaCacheNames, ThePeersFileNameGivesAtMostAPlainExtension) {
  const Uuid id = Uuid::parse("0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70").value();
  const std::string base = "0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70";
  // What follows the last dot is kept, case included, only if it is plain ASCII letters and
  // digits. Twelve characters still pass and thirteen do not. A space, a dash, a slash, non-ASCII
  // bytes or nothing after the dot lead to .media.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.PDF", base + ".PDF"},
      {"clip.MP4", base + ".MP4"},
      {"archive.tar.gz", base + ".gz"},
      {"README", base + ".media"},
      {"trailing.", base + ".media"},
      {"../../etc/passwd", base + ".media"},
      {"photo.jp g", base + ".media"},
      {"x.\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb", base + ".media"},
      {"a.0123456789ab", base + ".0123456789ab"},
      {"a.0123456789abc", base + ".media"},
      {"clip.mp-4", base + ".media"},
      {"evil.sh/../../x", base + ".media"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(attachment_cache_name(id, name), expected) << name;
  }
  // The voice name is built from the id alone, so no text from the peer can enter it.
  EXPECT_EQ(voice_cache_name(id), "voice-" + base + ".wav");
}

TEST(MediaCacheNames, FileUrlsAreAbsoluteAndEscaped) {
  // A space becomes %20 and a hash sign %23, while slashes stay. Dot segments are resolved first,
  // so /tmp/./x/../y.wav ends as /tmp/y.wav.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/tmp/cache/a.pdf", "file:///tmp/cache/a.pdf"},
      {"/tmp/my cache/a#1.pdf", "file:///tmp/my%20cache/a%231.pdf"},
      {"/tmp/./x/../y.wav", "file:///tmp/y.wav"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(local_file_url(path).value(), expected);
  // A relative path is resolved against the current directory, so it has to give the same URL as
  // the absolute path spelled out.
  const auto relative = local_file_url("cache/a.pdf").value();
  EXPECT_EQ(relative, local_file_url(std::filesystem::current_path() / "cache/a.pdf").value());
}

}  // namespace
}  // namespace zb::backend
