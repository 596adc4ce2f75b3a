// Installing the model and the recognizer from loopback servers: what is kept without a
// request, what a download must be before it is kept, and that a half-unpacked or unverified
// recognizer is never left in place.

#include "backend/speech/speech_install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "backend/speech/runtime_archive.hpp"
#include "net/scripted_replies.hpp"
#include "net/scripted_server.hpp"
#include "net/test_pki.hpp"
#include "speech/zip_builder.hpp"
#include "support/temp_dir.hpp"
#include "zb/net/runtime.hpp"

namespace zb::backend::testing {
namespace {

namespace fs = std::filesystem;
using test::http_reply;
using test::ScriptedServer;

// Runs one install to its end on a runtime of its own and blocks the test until then. The lambda
// captures nothing and takes the task as a parameter, so the task lives in the coroutine's frame
// and not in a closure that could go first. It wraps the outcome in a Result, which gives two
// layers: a failure of the runtime outside, the installer's own answer inside.
SpeechResult run_install(boost::asio::awaitable<SpeechResult> install) {
  net::WorkerRuntime runtime;
  auto done = runtime.run([](boost::asio::awaitable<SpeechResult> task)
                              -> boost::asio::awaitable<Result<SpeechResult>> {
    co_return co_await std::move(task);
  }(std::move(install)));
  // A failure of the runtime is turned into its text, so the tests compare a single result type.
  // Such a text matches none of the expected messages and fails the test visibly.
  return done ? *done : std::unexpected(done.error().to_string());
}

// Gives 64 lower-case hex digits, two for each byte. The width in "{:02x}" keeps leading zeros:
// byte 0x0a becomes "0a", not "a". One test compares this text directly with the installed marker
// file, so its form matters.
std::string sha256_of(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// A missing file reads as 0, just as an empty one does. Where the difference matters, the tests
// also ask fs::exists.
std::uintmax_t size_or_zero(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

// Each test gets a new data folder, and the install helpers work on that folder alone. Calling one
// of them twice within a test therefore shows what the second run makes of the first one's files.
class SpeechInstallTest : public ::testing::Test {
 protected:
  // The response is the raw HTTP text, status line and headers included. A case can thus announce
  // a Content-Length that its body does not meet.
  std::unique_ptr<ScriptedServer> serve(std::string response) {
    return std::make_unique<ScriptedServer>(test::Script{pki_.loopback(), std::move(response), false});
  }
  // Both addresses lead to the same server, which has one scripted response whatever path is asked
  // for. The digest given here is the recognizer's; a test that wants the model checked as well
  // sets model_sha256 itself.
  SpeechSettings settings_for(const ScriptedServer& server, std::optional<std::string> digest) {
    SpeechSettings settings;
    settings.model_url = server.url("127.0.0.1", "/downloads/asr/ggml-tiny.bin");
    settings.runtime_url = server.url("127.0.0.1", "/downloads/asr/whisper-bin-x64.zip");
    settings.runtime_sha256 = std::move(digest);
    return settings;
  }
  SpeechResult install_model(const SpeechSettings& settings) {
    return run_install(install_speech_model(data_.path(), settings));
  }
  SpeechResult install_runtime(const SpeechSettings& settings) {
    return run_install(install_speech_runtime(data_.path(), settings));
  }
  fs::path model() const { return speech_model_path(data_.path()); }
  void place_model(std::uintmax_t size) {
    fs::create_directories(model().parent_path());
    // The temporary stream creates the file, or empties one that is there, and closes it at the
    // end of the statement. resize_file needs an existing file, so this has to come first.
    std::ofstream{model()};
    fs::resize_file(model(), size);  // sparse: no disk taken
  }
  // The data folder's entries other than the models folder.
  std::set<std::string> runtime_entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(data_.path())) {
      // Only the top level is listed, which is enough to show a temporary archive or a
      // half-unpacked folder left beside "asr".
      if (entry.path().filename() != "models") names.insert(entry.path().filename().string());
    }
    return names;
  }

  test::TestPki pki_;
  test::TempDir data_;
};

// Both ends of the size window belong to it. The placed files hold nothing but zeros, so their
// size alone gets them kept. The server would answer 404, so a request made by mistake would fail
// the install as well as raise the connection count.
TEST_F(SpeechInstallTest, KeepsAModelInTheWindowWithoutARequest) {
  auto server = serve(http_reply(404, ""));
  for (const std::uintmax_t size : {kMinSpeechModelBytes, kMaxSpeechModelBytes}) {
    place_model(size);
    EXPECT_EQ(install_model(settings_for(*server, std::nullopt)), model());
  }
  EXPECT_EQ(server->connections(), 0);
}

// One byte below the minimum is enough to cause a download. The first run has a digest that the
// body does not match and must leave the short file alone; the second has the right digest and
// replaces it. Each run makes its own request, hence two connections.
TEST_F(SpeechInstallTest, DownloadsAModelOutsideTheWindowAgain) {
  const std::string model_bytes(kMinSpeechModelBytes, 'm');
  auto server = serve(http_reply(200, model_bytes));
  place_model(kMinSpeechModelBytes - 1);
  SpeechSettings settings = settings_for(*server, std::nullopt);
  settings.model_sha256 = std::string(64, '0');
  EXPECT_EQ(install_model(settings), std::unexpected(std::string("Загруженная ASR-модель повреждена")));
  // The short file still has its old size, so the rejected bytes were never written over the
  // model's path.
  EXPECT_EQ(size_or_zero(model()), kMinSpeechModelBytes - 1);

  settings.model_sha256 = sha256_of(model_bytes);
  EXPECT_EQ(install_model(settings), model());
  EXPECT_EQ(size_or_zero(model()), kMinSpeechModelBytes);
  EXPECT_FALSE(fs::exists(model().string() + ".download"));
  EXPECT_EQ(server->connections(), 2);
  // The space at the end of the expected text closes the request target, so a query string after
  // the file name would fail the check.
  EXPECT_THAT(server->requests()[0], ::testing::HasSubstr("GET /downloads/asr/ggml-tiny.bin "));
  EXPECT_THAT(server->requests()[0], ::testing::Not(::testing::HasSubstr("Authorization")));
}

// Each way for a download to fail has its message, and after each the model path must look as
// before: absent, or still the 100-byte file. That file lies outside the window, so it does not
// spare the request.
TEST_F(SpeechInstallTest, AFailedModelDownloadLeavesWhatWasThere) {
  struct Case {
    const char* name;
    std::string response;
    std::optional<std::uintmax_t> present;  // a wrong-sized model already there
    std::string failure;
  };
  // The "too long" response has a header but no body, so its size message can only come from
  // judging the announced length. "Truncated" announces 73400320 bytes and sends 9; it gets the
  // message for a broken transfer, so the announced length must lie inside the window for this
  // case to work.
  const std::vector<Case> cases = {
      {"too short", http_reply(200, "tiny"), std::nullopt,
       "Загруженная ASR-модель имеет неверный размер"},
      {"too short, model present", http_reply(200, "tiny"), 100,
       "Загруженная ASR-модель имеет неверный размер"},
      {"too long", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kMaxSpeechModelBytes + 1),
       std::nullopt, "Загруженная ASR-модель имеет неверный размер"},
      {"not found", http_reply(404, "missing"), 100, "Сервер модели вернул ошибку"},
      {"server error", http_reply(503, ""), std::nullopt, "Сервер модели вернул ошибку"},
      {"truncated", "HTTP/1.1 200 OK\r\nContent-Length: 73400320\r\n\r\nonly this", std::nullopt,
       "Загрузка ASR-модели прервана"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // The cases share one data folder. Without this removal a file from an earlier case would
    // remain, and `present` would no longer describe the start of the next.
    fs::remove_all(data_.path() / "models", ignored);
    if (c.present) place_model(*c.present);
    auto server = serve(c.response);
    EXPECT_EQ(install_model(settings_for(*server, std::nullopt)), std::unexpected(c.failure));
    EXPECT_EQ(fs::exists(model()), c.present.has_value());
    EXPECT_EQ(size_or_zero(model()), c.present.value_or(0));
    EXPECT_FALSE(fs::exists(model().string() + ".download"));
  }

  // This server is gone at the end of the statement; it only serves to fill in the settings. The
  // next line replaces the model address, and the expected message differs from those for an error
  // status or a broken transfer.
  SpeechSettings nowhere = settings_for(*serve(""), std::nullopt);
  nowhere.model_url = test::refusing_origin() + "/downloads/asr/ggml-tiny.bin";
  EXPECT_EQ(install_model(nowhere),
            std::unexpected(std::string("Не удалось загрузить локальную ASR-модель")));
}

// The archive keeps its files two folders deep, yet they must end up directly in "asr", the
// program under its expected name although the archive spells it in mixed case. The marker beside
// them holds the archive's digest, and a later run compares it with the configured one: equal
// means no request, different means a new install.
TEST_F(SpeechInstallTest, InstallsTheRecognizerOnceFromItsVerifiedArchive) {
  const std::string archive = recognizer_archive();
  auto server = serve(http_reply(200, archive));
  const SpeechSettings settings = settings_for(*server, sha256_of(archive));
  EXPECT_EQ(install_runtime(settings), speech_program_path(data_.path()));
  // Exactly one name may remain, so the downloaded archive and any folder used for unpacking must
  // be gone after success too.
  EXPECT_EQ(runtime_entries(), std::set<std::string>{"asr"});
  // The mask perms::all covers 07777, so the set-user-ID, set-group-ID and sticky bits must be off
  // as well.
  EXPECT_EQ(fs::status(speech_program_path(data_.path())).permissions() & fs::perms::all,
            fs::perms(0755));
  EXPECT_TRUE(fs::is_regular_file(data_.path() / "asr" / "libwhisper.so.1"));
  EXPECT_EQ(test::read_text_file(speech_runtime_marker_path(data_.path())), sha256_of(archive));

  EXPECT_EQ(install_runtime(settings), speech_program_path(data_.path()));
  EXPECT_EQ(server->connections(), 1) << "the second check makes no request";

  // Another archive digest configured: the installed folder no longer counts.
  const std::string newer = make_zip({{"whisper-cli", "newer program"}});
  auto newer_server = serve(http_reply(200, newer));
  EXPECT_EQ(install_runtime(settings_for(*newer_server, sha256_of(newer))),
            speech_program_path(data_.path()));
  EXPECT_EQ(test::read_text_file(speech_program_path(data_.path())), "newer program");
  // The newer archive has no library. The old one's absence shows that the folder is replaced as a
  // whole, not unpacked over.
  EXPECT_FALSE(fs::exists(data_.path() / "asr" / "libwhisper.so.1"));
  EXPECT_EQ(runtime_entries(), std::set<std::string>{"asr"});
}

TEST_F(SpeechInstallTest, NeverKeepsAnUnverifiedOrIncompleteRecognizer) {
  std::string corrupted = make_zip({{"whisper-cli", "PROGRAM-0123456789", false, ZIP_CM_STORE}});
  // The entry is stored uncompressed, so its text can be found in the archive's bytes. Changing
  // one letter breaks the entry's CRC-32, while the digest is computed later, over the changed
  // bytes. The archive thus passes the digest check and fails only while it is unpacked.
  corrupted[corrupted.find("PROGRAM-0123456789")] = 'X';
  const std::string bzip2 = make_zip({{"whisper-cli", "p", false, ZIP_CM_BZIP2}});
  const std::string without_program = make_zip({{"bin/libwhisper.so", "l"}});
  const std::string good = recognizer_archive();
  struct Case {
    const char* name;
    std::string served;
    std::optional<std::string> digest;
    std::string failure;
    int requests;
  };
  // The cases follow the order of the installer's checks. Without a configured digest nothing is
  // requested at all, hence 0 connections. The corrupted, bzip2 and program-less archives carry
  // their own correct digests, so they get past that check and reach the later ones.
  const std::vector<Case> cases = {
      {"no digest configured", good, std::nullopt, "Локальная транскрипция не настроена", 0},
      {"wrong digest", good, sha256_of("other"), "Архив ASR-движка повреждён", 1},
      {"checksum mismatch", corrupted, sha256_of(corrupted), "Не удалось распаковать ASR-движок", 1},
      {"bzip2 entry", bzip2, sha256_of(bzip2), "Архив ASR-движка не читается", 1},
      {"no program", without_program, sha256_of(without_program),
       "В архиве не найден whisper-cli.exe", 1},
      {"not found", http_reply(404, ""), sha256_of(good), "Сервер ASR-движка вернул ошибку", 1},
      {"truncated", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\nPK", sha256_of(good),
       "Загрузка ASR-движка прервана", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A value that starts with "HTTP/" is sent as it stands; anything else is archive bytes and
    // goes out as the body of a 200 reply.
    auto server = serve(c.served.starts_with("HTTP/") ? c.served : http_reply(200, c.served));
    EXPECT_EQ(install_runtime(settings_for(*server, c.digest)), std::unexpected(c.failure));
    EXPECT_EQ(server->connections(), c.requests);
    EXPECT_TRUE(runtime_entries().empty()) << "nothing unpacked is left";
  }

  // After a failed run the next one installs.
  auto server = serve(http_reply(200, good));
  EXPECT_EQ(install_runtime(settings_for(*server, sha256_of(good))),
            speech_program_path(data_.path()));
}

TEST_F(SpeechInstallTest, FollowsRedirectsToTheArchive) {
  const std::string archive = recognizer_archive();
  auto target = serve(http_reply(200, archive));
  auto first = serve(http_reply(302, "", fmt::format("Location: {}\r\n",
                                                     target->url("localhost", "/mirror.zip"))));
  EXPECT_EQ(install_runtime(settings_for(*first, sha256_of(archive))),
            speech_program_path(data_.path()));
  EXPECT_EQ(target->connections(), 1);
}

}  // namespace
}  // namespace zb::backend::testing
