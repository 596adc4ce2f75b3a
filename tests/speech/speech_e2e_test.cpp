// Transcribing a voice note end to end on the devserver: Alice sends it, Bob's task installs
// the model and the fake recognizer from the server's downloads, fetches and decrypts the note,
// runs the recognizer and stores the text; later runs make no installation request.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <fstream>
#include <thread>

#include "backend/delivery/media_delivery.hpp"
#include "backend/speech/speech_install.hpp"
#include "backend/speech/speech_task.hpp"
#include "blobs/blob_test_support.hpp"
#include "e2e/e2e_accounts.hpp"
#include "speech/speech_test_support.hpp"
#include "speech/zip_builder.hpp"
#include "zb/net/runtime.hpp"
#include "zb/store/upload_queue.hpp"
#include "zb/store/voice_transcripts.hpp"

namespace zb::e2e {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using TaskResult = std::expected<std::string, std::string>;

std::string sha256_of(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits for each byte, with a leading zero where needed: 10 gives "0a". Without the padding
  // the digest could fall short of 64 characters.
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// Drives one task to its end on a fresh run time.
template <class T>
T drive(asio::awaitable<T> task) {
  net::WorkerRuntime runtime;
  // The run time wraps the task's own result in another, so a failure of the run and a failure of
  // the task stay apart here. The lambda takes the task as a parameter because parameters live in
  // the coroutine's frame, while a capture would die with the temporary lambda.
  auto outcome = runtime.run(
      [](asio::awaitable<T> task) -> asio::awaitable<Result<T>> { co_return co_await std::move(task); }(
          std::move(task)));
  // Both kinds of failure end up as the error of T, which therefore must be an expected with a
  // string error.
  return outcome ? *outcome : T(std::unexpected(outcome.error().to_string()));
}

// Keeps the results a delivery worker posts and ignores their kind and id. The list has no lock;
// send_voice reads it only after the worker has returned.
class RecordedDelivery : public backend::MediaDeliveryResults {
 public:
  void post(backend::MediaKind, const Uuid&, backend::MediaDeliveryResult result) override {
    posted.push_back(std::move(result));
  }
  std::vector<backend::MediaDeliveryResult> posted;
};

// The server and the chat are made once and shared by the tests of the suite, while the data
// folder is new for each test. Every test thus starts without an installed model or recognizer,
// but sees a server log and a chat stream that may hold traces of earlier tests; hence the counts
// taken beforehand and the separate message ids.
class SpeechOnTheDevserver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SeededRandom random(31);
    auto started = start_direct_chat(random);
    ASSERT_TRUE(started) << started.error().to_string();
    // The chat moves to its final place on the heap first; the pointers below lead into that
    // object and would dangle if taken from `started`.
    direct_ = new DirectChat(std::move(*started));
    server_ = direct_->server.get();
    alice_ = &direct_->alice;
    bob_ = &direct_->bob;
    chat_ = direct_->conversation;

    // The server's downloads: the fake recognizer's archive and a model of the smallest size.
    const fs::path downloads = server_->data_dir() / "downloads" / "asr";
    fs::create_directories(downloads);
    // The bytes are kept because inputs() computes the expected digest from exactly what the
    // server hands out.
    archive_ = new std::string(backend::testing::recognizer_archive());
    std::ofstream(downloads / "whisper-bin-x64.zip", std::ios::binary) << *archive_;
    // The temporary stream creates an empty file and closes it at once, so that resize_file can
    // then stretch it with zeros to the smallest accepted size.
    std::ofstream{downloads / "ggml-tiny.bin"};
    fs::resize_file(downloads / "ggml-tiny.bin", backend::kMinSpeechModelBytes);
  }
  static void TearDownTestSuite() {
    // The server and account pointers lead into this object and must not be deleted on their own.
    delete direct_;
    delete archive_;
  }

  // Alice's voice note `id`, as Bob's device received it: its content record.
  static std::string send_voice(const Uuid& id) {
    // The folder and the recording vanish when the function returns, so the delivery has to be
    // finished within it.
    test::TempDir staging;
    const auto path = staging.path() / "voice.wav";
    blobs::testing::write_file(path, blobs::testing::wav_file(16'000));
    const std::string preview = R"({"duration_ms":1500})";
    const std::int64_t now = test::now_ms();
    EXPECT_TRUE(store::enqueue_pending_upload(
        alice_->store, id, chat_, "voice", path, "voice.wav", "audio/wav", 1500,
        {reinterpret_cast<const std::uint8_t*>(preview.data()), preview.size()}, now));
    RecordedDelivery results;
    // Runs the upload to its end in this thread; only then can the note be looked for in Bob's
    // stream.
    backend::run_media_delivery_worker(backend::MediaKind::voice_note,
                                       {alice_->store, alice_->origin, alice_->access_token,
                                        alice_->device_id, alice_->state_key, now, id},
                                       results);
    EXPECT_EQ(results.posted.size(), 1u);
    auto stream = device_stream(*server_, bob_->device_id);
    EXPECT_TRUE(stream) << stream.error().to_string();
    // If the stream could not be read, the loop runs over an empty list and the function ends in
    // the failure below.
    for (const wire::SyncV2Event& event : stream.value_or(std::vector<wire::SyncV2Event>{})) {
      // The chat is shared, so the stream may also carry notes of other tests; the id picks out
      // this one.
      if (event.client_event_id != id) continue;
      auto content = open_event(*bob_, event);
      EXPECT_TRUE(content) << content.error().to_string();
      if (content) return {content->body.begin(), content->body.end()};
    }
    // A fatal assertion needs a function that returns void, so this records the failure and
    // returns an empty text instead.
    ADD_FAILURE() << "no stream entry of " << id.to_string();
    return {};
  }

  backend::SpeechTaskInputs inputs(const Uuid& id, const std::string& content) const {
    backend::SpeechTaskInputs task;
    // Assigns only the base part, the account and its store; the fields of the speech task follow
    // one by one.
    static_cast<backend::TaskInput&>(task) = {bob_->store, bob_->origin, bob_->access_token,
                                              bob_->device_id, bob_->state_key};
    task.conversation_id = chat_;
    task.client_event_id = id;
    task.content_text = content;
    task.language = "en";
    // Two calls within one test name the same folder, which is how a second run finds what the
    // first installed.
    task.data_folder = data_.path();
    task.settings.model_url = server_->origin() + "/downloads/asr/ggml-tiny.bin";
    task.settings.runtime_url = server_->origin() + "/downloads/asr/whisper-bin-x64.zip";
    task.settings.runtime_sha256 = sha256_of(*archive_);
    // Bounds the wait should the recognizer hang.
    task.settings.recognizer_timeout = std::chrono::seconds(20);
    return task;
  }

  // How often the server answered a download of `name` with `status` so far.
  static std::size_t downloads_of(std::string_view name, unsigned status = 200) {
    const std::string log = server_->log();
    // Must match the wording of the server's log. The status separates redirects, 302, from files
    // actually served, 200.
    const std::string line = fmt::format("GET /downloads/asr/{} -> {}", name, status);
    std::size_t count = 0;
    // Each search starts one character past the previous hit; otherwise it would find the same
    // line for ever.
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  }

  // The transcript rows of message `id`, with their update times.
  std::vector<std::pair<std::string, std::int64_t>> stored_rows(const Uuid& id) const {
    sqlite3* db = nullptr;
    // A separate read-only connection sees only what the task has committed to the file.
    EXPECT_EQ(sqlite3_open_v2(bob_->store.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT transcript, updated_at_ms FROM voice_transcripts "
                       "WHERE client_event_id = ?1",
                       -1, &statement, nullptr);
    const std::string key = id.to_string();
    sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::pair<std::string, std::int64_t>> rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      // The text pointer is valid only until the next step, so it is copied into a string here.
      rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                        sqlite3_column_int64(statement, 1));
    }
    // The statement goes first: sqlite3_close refuses to close a connection that still has an
    // unfinalized one.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
  }

  static inline DirectChat* direct_ = nullptr;
  // The parts of `direct_` that the tests use.
  static inline test::DevserverProcess* server_ = nullptr;
  static inline E2eAccount* alice_ = nullptr;
  static inline E2eAccount* bob_ = nullptr;
  static inline std::string* archive_ = nullptr;
  static inline Uuid chat_;
  // Not static, unlike the members above: it is made and removed with each test.
  test::TempDir data_;
};

TEST_F(SpeechOnTheDevserver, TranscribesAVoiceNoteAndInstallsOnlyOnce) {
  const Uuid id = Uuid::parse("a5000000-0000-4000-8000-000000000001").value();
  const std::string content = send_voice(id);
  // The log covers the whole suite, so only the growth from here on says anything about this test.
  const std::size_t models_before = downloads_of("ggml-tiny.bin");
  const std::size_t archives_before = downloads_of("whisper-bin-x64.zip");
  {
    // The fake writes this text as it stands; the task trims the ends and joins the words with
    // single spaces. The block ends the script's life before the next one is set up.
    const backend::testing::FakeRecognizerScript script(backend::testing::FakeScript{{"FAKE_ASR_TEXT", "  hello \n world "}});
    EXPECT_EQ(drive(backend::run_speech_recognition_task(inputs(id, content))), "hello world");
  }
  const auto first = stored_rows(id);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].first, "hello world");
  EXPECT_EQ(downloads_of("ggml-tiny.bin"), models_before + 1);
  EXPECT_EQ(downloads_of("whisper-bin-x64.zip"), archives_before + 1);

  // Update times are in milliseconds, and the check below wants a strictly later one; without the
  // pause both runs could fall into the same millisecond.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    const backend::testing::FakeRecognizerScript script(backend::testing::FakeScript{{"FAKE_ASR_TEXT", "later words"}});
    EXPECT_EQ(drive(backend::run_speech_recognition_task(inputs(id, content))), "later words");
  }
  const auto second = stored_rows(id);
  // The second run replaces the text of the same message rather than adding a row.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].first, "later words");
  EXPECT_GT(second[0].second, first[0].second);
  EXPECT_EQ(downloads_of("ggml-tiny.bin"), models_before + 1) << "no installation request";
  EXPECT_EQ(downloads_of("whisper-bin-x64.zip"), archives_before + 1);
}

TEST_F(SpeechOnTheDevserver, TwoConcurrentFirstTranscriptionsDownloadOnce) {
  const Uuid id = Uuid::parse("a5000000-0000-4000-8000-000000000002").value();
  const std::string content = send_voice(id);
  // The archive comes through three redirects, one of them to the server's other name.
  const std::string hook = fmt::format(
      "/test-hooks/downloads/redirects?path=/downloads/asr/whisper-bin-x64.zip&count=3&origin={}",
      "https://localhost:" + server_->origin().substr(server_->origin().rfind(':') + 1));
  const auto planned = test::post(*server_, hook, "");
  ASSERT_TRUE(planned && planned->status == 200) << "redirect hook";
  const std::size_t archives_before = downloads_of("whisper-bin-x64.zip");
  const std::size_t redirects_before = downloads_of("whisper-bin-x64.zip", 302);
  // One script serves both tasks and is in place before either thread starts.
  const backend::testing::FakeRecognizerScript script(
      backend::testing::FakeScript{{"FAKE_ASR_TEXT", "together"}});
  // Each thread writes only its own element, so no lock is needed. Leaving the block below joins
  // both threads, and only then are the results read.
  TaskResult results[2];
  {
    std::jthread one([&] { results[0] = drive(backend::run_speech_recognition_task(inputs(id, content))); });
    std::jthread two([&] { results[1] = drive(backend::run_speech_recognition_task(inputs(id, content))); });
  }
  EXPECT_EQ(results[0], "together");
  EXPECT_EQ(results[1], "together");
  EXPECT_EQ(downloads_of("whisper-bin-x64.zip"), archives_before + 1);
  // Three redirects in all, not six: one task went through the download and the other used its
  // outcome.
  EXPECT_EQ(downloads_of("whisper-bin-x64.zip", 302), redirects_before + 3);
  EXPECT_EQ(stored_rows(id).size(), 1u);
}

TEST_F(SpeechOnTheDevserver, FailuresOfTheTaskKeepTheirTexts) {
  const Uuid id = Uuid::parse("a5000000-0000-4000-8000-000000000003").value();
  const std::string content = send_voice(id);
  backend::SpeechTaskInputs no_token = inputs(id, content);
  // A token of blanks alone counts as no token.
  no_token.access_token = "  ";
  // The model first: without it the client is not even built.
  fs::create_directories(backend::speech_model_path(data_.path()).parent_path());
  // Puts a model of the accepted size straight into place, so the task passes that step without a
  // download and reaches the failures tested here.
  std::ofstream{backend::speech_model_path(data_.path())};
  fs::resize_file(backend::speech_model_path(data_.path()), backend::kMinSpeechModelBytes);
  EXPECT_EQ(drive(backend::run_speech_recognition_task(no_token)),
            std::unexpected(std::string("Не удалось запустить E2EE")));

  backend::SpeechTaskInputs broken = inputs(id, content);
  // Valid JSON, but without anything that describes a voice note.
  broken.content_text = "{}";
  const auto result = drive(backend::run_speech_recognition_task(broken));
  ASSERT_FALSE(result);
  // Only the fixed start of the text is compared; the cause follows it.
  EXPECT_TRUE(result.error().starts_with("Не удалось расшифровать голосовое: ")) << result.error();

  // The recognizer succeeds but its text is blank once trimmed, which is reported as a failure
  // instead of being stored as an empty transcript.
  const backend::testing::FakeRecognizerScript script(backend::testing::FakeScript{{"FAKE_ASR_TEXT", " \n "}});
  EXPECT_EQ(drive(backend::run_speech_recognition_task(inputs(id, content))),
            std::unexpected(std::string("Речь не распознана")));
  // None of the three failures may leave a row behind.
  EXPECT_TRUE(stored_rows(id).empty());
}

// A build that names no recognizer digest could never run the recognizer: the task says so
// before it asks the server for anything, model and voice note included.
TEST_F(SpeechOnTheDevserver, WithoutARecognizerDigestNothingIsDownloaded) {
  const Uuid id = Uuid::parse("a5000000-0000-4000-8000-000000000004").value();
  const std::string content = send_voice(id);
  // The length of this copy marks where the test begins: cutting that many characters from a later
  // log leaves only the requests made since.
  const std::string log_before = server_->log();
  backend::SpeechTaskInputs unset = inputs(id, content);
  unset.settings.runtime_sha256.reset();
  EXPECT_EQ(drive(backend::run_speech_recognition_task(unset)),
            std::unexpected(std::string("Локальная транскрипция не настроена")));
  const std::string requests = server_->log().substr(log_before.size());
  EXPECT_EQ(requests.find("GET /downloads/asr/"), std::string::npos) << requests;
  EXPECT_EQ(requests.find("GET /v1/blobs/"), std::string::npos) << requests;
  // The data folder is new, so a model here could only come from this run.
  EXPECT_FALSE(fs::exists(backend::speech_model_path(data_.path())));
  EXPECT_TRUE(stored_rows(id).empty());

  // The same note with the digest set is fetched and transcribed: only the digest was missing.
  const backend::testing::FakeRecognizerScript script(
      backend::testing::FakeScript{{"FAKE_ASR_TEXT", "set up"}});
  EXPECT_EQ(drive(backend::run_speech_recognition_task(inputs(id, content))), "set up");
  const std::string later = server_->log().substr(log_before.size());
  EXPECT_NE(later.find("GET /v1/blobs/"), std::string::npos) << later;
  EXPECT_TRUE(fs::exists(backend::speech_model_path(data_.path())));
}

TEST_F(SpeechOnTheDevserver, DownloadFaultsOfTheServerGiveTheirTexts) {
  struct Case {
    const char* plan;
    std::string failure;
  };
  const Case cases[] = {
      {"status=503", "Сервер модели вернул ошибку"},
      {"fault=truncated_body", "Загрузка ASR-модели прервана"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    // The plan is made anew for each case, just before the download of the model that it is meant
    // to spoil.
    const auto planned = test::post(
        *server_,
        fmt::format("/test-hooks/next-response?{}&path=/downloads/asr/ggml-tiny.bin", c.plan), "");
    ASSERT_TRUE(planned && planned->status == 200);
    // Installing uses only the folder and the settings, so an empty id and content will do.
    const backend::SpeechTaskInputs task = inputs(Uuid{}, "");
    EXPECT_EQ(drive(backend::install_speech_model(task.data_folder, task.settings)),
              std::unexpected(c.failure));
    // A failed or cut-off download must leave nothing under the final name, where a later run
    // would take it for an installed model. It also means the next case has to download again.
    EXPECT_FALSE(fs::exists(backend::speech_model_path(data_.path())));
  }
}

}  // namespace
}  // namespace zb::e2e
