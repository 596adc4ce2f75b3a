// The self-update against the devserver's update channel: which versions are staged, which
// installer addresses are allowed, the size limit and the digest before anything reaches the
// disk, the staging folder afterwards, and the update thread's log lines.

#include "main/self_update.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "backend/runtime/worker_task.hpp"
#include "main/update_thread.hpp"
#include "net/scripted_server.hpp"
#include "net/test_pki.hpp"
#include "program/update_channel.hpp"
#include "support/devserver_process.hpp"
#include "support/temp_dir.hpp"
#include "zb/net/runtime.hpp"

namespace zb::program {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Stands in for a real package: the tests here compare bytes and digests, so the content need not
// be installable.
const std::string kPackageBytes = "a Debian package made by the test";
// Holds the version 0.3.0 in its text, so it fits just those tests that publish 0.3.0.
constexpr std::string_view kStagedLine =
    "automatic update 0.3.0 staged; installer launch requires user action";

// Keeps the toasts in the order they were shown, so a test can count them or look at the latest;
// sounds are dropped.
class RecordingNotifier final : public sync::Notifier {
 public:
  void show_toast(sync::Toast toast) override { toasts.push_back(std::move(toast)); }
  void play_sound(std::string_view) override {}
  std::vector<sync::Toast> toasts;
};

// Collects bare file names without descending into subfolders. A set makes the comparison
// independent of the order in which the directory is listed. A missing folder makes the iterator
// throw, which fails the test.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Moves on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa". The log checks use it to prove that a line was written once, not merely that it is
// there.
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The peak resident memory of this process since the last reset, in bytes.
std::uint64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The line looks like "VmHWM:   2048 kB". Cutting six characters removes the label, stoull
    // skips the blanks and stops at the unit, and 2048 * 1024 gives 2097152 bytes.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Writing 5 to clear_refs makes Linux set the peak back to the current resident size, not to zero,
// so a later peak still includes what the process already held. The temporary stream closes at the
// end of the statement, which gets the write out before the function returns.
void reset_peak_resident_bytes() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  // Each test gets its own devserver, with the hooks on that the /test-hooks/ requests need. A
  // failed ASSERT here makes GoogleTest skip the test body, so the bodies can use server_ without
  // checking it.
  void SetUp() override {
    test::DevserverOptions options;
    options.test_hooks = true;
    auto started = test::DevserverProcess::start(options);
    ASSERT_TRUE(started) << started.error().to_string();
    server_ = std::move(*started);
  }

  std::string origin() const { return server_->origin(); }
  // Builds the file name with the same function as publish_package, so the announced address and
  // the published file agree.
  std::string package_url(std::string_view version) const {
    return origin() + "/downloads/" + staged_package_name(version);
  }
  // The fixture does not create this folder. Its absence after a run therefore shows that the run
  // wrote nothing at all, not even startup.log, which lies inside it.
  fs::path data_folder() const { return home_.path() / "Zembrik"; }
  fs::path updates() const { return data_folder() / "updates"; }
  std::string startup_log() const { return test::read_text_file(data_folder() / "startup.log"); }

  // A failed ASSERT in this helper and the ones below marks the test as failed but returns only
  // from the helper; the test body carries on.
  void hook(const std::string& path_and_query, std::string body = {}) {
    const auto posted = test::post_hook(*server_, path_and_query, std::move(body));
    ASSERT_TRUE(posted) << posted.error().to_string();
  }
  // Address and digest are passed separately from the package, so a test can announce values that
  // do not belong to the published bytes.
  void publish_manifest(std::string_view version, std::string_view url, std::string_view sha256) {
    const auto published = test::publish_manifest(*server_, version, url, sha256);
    ASSERT_TRUE(published) << published.error().to_string();
  }
  // The package under the staged name of `version`; `extra` adds "&size=..." or "&length=...".
  void publish_package(std::string_view version, std::string bytes, std::string_view extra = "") {
    const auto published =
        test::publish_package(*server_, staged_package_name(version), std::move(bytes), extra);
    ASSERT_TRUE(published) << published.error().to_string();
  }
  // Publishes kPackageBytes as `version`, at its URL with its digest.
  void publish_update(std::string_view version) {
    publish_package(version, kPackageBytes);
    publish_manifest(version, package_url(version), test::sha256_of(kPackageBytes));
  }

  // The folder has two levels of optional. An empty outer one means "use the fixture's folder"; an
  // outer one holding an empty inner one means "there is no data folder". Passing
  // std::optional<fs::path>() gives the second case, std::nullopt the first.
  Status run(std::optional<std::string> server_origin = std::nullopt,
             std::optional<std::optional<fs::path>> folder = std::nullopt) {
    UpdateServices services{server_origin.value_or(origin()), folder.value_or(data_folder()),
                            &notifier_};
    // Each call gets a fresh runtime and blocks until the check has finished, so files, toasts and
    // the returned status can be examined straight afterwards.
    net::WorkerRuntime runtime;
    return runtime.run(run_update_check(std::move(services)));
  }
  // How many package requests the devserver has answered so far.
  std::size_t package_requests() const { return count_of(server_->log(), "GET /downloads/"); }

  // Checks the bytes on disk and that the latest toast names the full path. Looking at the last
  // toast lets a test stage several times without clearing the notifier.
  void expect_staged(std::string_view version, std::string_view bytes = kPackageBytes) {
    const fs::path package = updates() / staged_package_name(version);
    EXPECT_EQ(test::read_text_file(package), bytes) << version;
    // Must be fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(notifier_.toasts.empty()) << version;
    EXPECT_NE(notifier_.toasts.back().body.find(package.string()), std::string::npos);
  }

  std::unique_ptr<test::DevserverProcess> server_;
  test::TempDir home_;
  // Has to stay below home_: members are initialized in declaration order, and this initializer
  // reads the path of home_.
  test::ScopedEnv local_app_data_{"LOCALAPPDATA", home_.path().string()};
  RecordingNotifier notifier_;
};

TEST_F(SelfUpdateTest, OnlyANewerVersionIsDownloadedAndStagedUnderItsOwnName) {
  struct Row {
    std::string_view version;
    bool staged;
  };
  // The running program is 0.2.28. A release candidate of that version is older than it, while one
  // of 0.2.29 is newer. 0.2.100 shows that the parts compare as numbers, since as text "100" would
  // sort before "28". 0.2.28+1 counts as newer although it differs in build metadata alone.
  for (const Row row : {Row{"0.2.28", false}, Row{"0.2.27", false}, Row{"0.2.28-rc.1", false},
                        Row{"0.2.29-rc.1", true}, Row{"0.2.100", true}, Row{"0.3.0", true},
                        Row{"0.2.28+1", true}}) {
    SCOPED_TRACE(row.version);
    // Each row starts without a folder or toasts; otherwise a package or log line from an earlier
    // row could satisfy or spoil the checks of this one.
    fs::remove_all(data_folder());
    notifier_.toasts.clear();
    publish_update(row.version);
    const std::size_t requests_before = package_requests();

    const auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    if (row.staged) {
      // Comparing the whole set also shows that no temporary file is left beside the package.
      EXPECT_EQ(names_in(updates()), std::set<std::string>{staged_package_name(row.version)});
      expect_staged(row.version);
      EXPECT_EQ(count_of(startup_log(), fmt::format("automatic update {} staged", row.version)),
                1u);
    } else {
      // An offer that is not newer still counts as a successful run, but it ends after the
      // manifest: no package request, no folder, no toast.
      EXPECT_EQ(package_requests(), requests_before);
      EXPECT_FALSE(fs::exists(data_folder()));
      EXPECT_TRUE(notifier_.toasts.empty());
    }
  }
  // The folder is emptied at the start of a row, so the last row's package is still here. The name
  // is spelled out to pin that the plus sign reaches the disk unchanged.
  EXPECT_TRUE(fs::exists(updates() / "Zembrik-0.2.28+1-linux-x86_64.deb"));
}

TEST_F(SelfUpdateTest, AVersionThatDoesNotParseIsDeferredWithTheParsersText) {
  publish_manifest("v0.3.0", package_url("0.3.0"), test::sha256_of(kPackageBytes));
  // Goes through update_worker instead of run(), because the "deferred" line is written there;
  // run() just returns the error.
  update_worker({origin(), data_folder(), &notifier_});
  EXPECT_EQ(count_of(startup_log(),
                     "automatic update deferred: invalid semantic version `v0.3.0`: `v0` is not a "
                     "number\n"),
            1u)
      << startup_log();
  // The data folder itself exists by now, since the log was written into it, so the check is on
  // the subfolder.
  EXPECT_FALSE(fs::exists(updates()));
}

TEST_F(SelfUpdateTest, TheInstallerAddressMustBeAllowlistedBeforeAnythingIsDownloaded) {
  const std::string port = origin().substr(origin().rfind(':'));
  const std::string path = "/downloads/" + staged_package_name("0.3.0");
  const std::string sha = test::sha256_of(kPackageBytes);
  struct Row {
    const char* name;
    std::string server_origin;
    std::string url;
    std::string sha256;
    std::string failure;  // empty: staged
  };
  const std::string not_allowlisted = "update installer URL is not allowlisted";
  // Host names match whatever their case, and a query does not matter. Scheme, host and path must
  // fit the server's origin and the Linux package name; localhost is refused against an origin
  // written differently, even though both mean this machine. The last row has two faults and
  // expects the address error, which pins that the address is checked before the digest.
  const std::vector<Row> rows = {
      {"host in capitals", "https://localhost" + port, "https://LOCALHOST" + port + path, sha, ""},
      {"a query", origin(), origin() + path + "?channel=stable", sha, ""},
      {"http", origin(), "http://127.0.0.1" + port + path, sha, not_allowlisted},
      {"another host", origin(), "https://localhost" + port + path, sha, not_allowlisted},
      {"another path", origin(), origin() + "/files/" + staged_package_name("0.3.0"), sha,
       not_allowlisted},
      {"the Windows form", origin(), origin() + "/downloads/Zembrik-0.3.0-windows-x86_64-setup.exe",
       sha, not_allowlisted},
      {"bad URL and bad digest", origin(), "http://127.0.0.1" + port + path, "g", not_allowlisted},
  };
  // The package stays published for all rows, so a refused row cannot be explained by a missing
  // file.
  publish_package("0.3.0", kPackageBytes);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(data_folder());
    publish_manifest("0.3.0", row.url, row.sha256);
    const std::size_t requests_before = package_requests();
    // The origin comes from the row, because the first one needs the server addressed as localhost
    // to match LOCALHOST.
    const auto outcome = run(row.server_origin);
    if (row.failure.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().to_string();
      expect_staged("0.3.0");
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().to_string(), row.failure);
      EXPECT_EQ(package_requests(), requests_before);
      EXPECT_FALSE(fs::exists(data_folder()));
    }
  }

  // An address without scheme and host already fails in parsing, ahead of the allowlist. The check
  // pins the added context and leaves the parser's own wording open.
  publish_manifest("0.3.0", path, sha);
  const auto relative = run();
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().contexts(), std::vector<std::string>{"parse update installer URL"});
}

TEST_F(SelfUpdateTest, TheDigestMustHaveItsFormAndMatchBeforeTheDiskIsTouched) {
  publish_package("0.3.0", kPackageBytes);
  struct Row {
    std::string sha256;
    std::string failure;  // empty: staged
  };
  std::string capitals = test::sha256_of(kPackageBytes);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A SHA-256 digest is 64 hex digits in either case. The malformed rows have 63 digits, 65
  // digits, and 64 characters with a "g" among them. The last row is well formed but belongs to
  // other bytes, so it gets as far as the comparison.
  const std::vector<Row> rows = {
      {capitals, ""},
      {capitals.substr(1), "update SHA-256 is invalid"},
      {capitals + "0", "update SHA-256 is invalid"},
      {"g" + capitals.substr(1), "update SHA-256 is invalid"},
      {test::sha256_of("other bytes"), "update SHA-256 mismatch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sha256);
    fs::remove_all(data_folder());
    publish_manifest("0.3.0", package_url("0.3.0"), row.sha256);
    const auto outcome = run();
    if (row.failure.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().to_string();
      expect_staged("0.3.0");
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().to_string(), row.failure);
      // Not even the data folder exists, let alone "updates".
      EXPECT_FALSE(fs::exists(data_folder()));
    }
  }
}

TEST_F(SelfUpdateTest, WithoutADataFolderTheVerifiedPackageIsNotStaged) {
  publish_update("0.3.0");
  // The fixture still sets LOCALAPPDATA, so the error comes from the empty folder handed in, not
  // from the environment.
  const auto outcome = run(std::nullopt, std::optional<fs::path>());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), "LOCALAPPDATA is unavailable");
  EXPECT_TRUE(notifier_.toasts.empty());
}

TEST_F(SelfUpdateTest, AnAnnouncedLengthOverTheLimitFailsBeforeTheBodyIsRead) {
  // Exactly the limit goes on: this body then ends early, which is the client's own failure.
  publish_package("0.3.0", kPackageBytes, fmt::format("&length={}", kUpdatePackageLimit));
  // One manifest serves both halves of the test, since the second package is published under the
  // same name. The digest plays no part, because both runs fail before it could be compared.
  publish_manifest("0.3.0", package_url("0.3.0"), test::sha256_of(kPackageBytes));
  const auto at_limit = run();
  ASSERT_FALSE(at_limit);
  EXPECT_NE(at_limit.error().to_string().find("response ended before its body was complete"),
            std::string::npos)
      << at_limit.error().to_string();

  // One byte more is refused from the header: the server never gets the body out.
  const std::size_t log_before = server_->log().size();
  // Fetches the log anew on each call, which is what lets the loop below see lines the server adds
  // later.
  const auto later_log = [&] { return server_->log().substr(log_before); };
  // Size and length are the same number, so the announcement is true and the refusal cannot stem
  // from a body that ends early.
  publish_package("0.3.0", "0123456789abcdef",
                  fmt::format("&size={0}&length={0}", kUpdatePackageLimit + 1));
  const auto over = run();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), kPackageTooLarge);
  // The server notes the broken transfer in its own time, possibly after the client has returned,
  // so the test polls every 20 ms. If 20 seconds pass without the line, the checks below fail and
  // print the log.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline &&
         later_log().find("response body ") == std::string::npos) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(later_log().find(fmt::format("response body broken off after ")), std::string::npos)
      << later_log();
  EXPECT_NE(later_log().find(fmt::format(" of {} bytes", kUpdatePackageLimit + 1)),
            std::string::npos)
      << later_log();
  EXPECT_FALSE(fs::exists(data_folder()));
}

TEST_F(SelfUpdateTest, ABodyWithoutALengthStopsAtTheLimitWithinItsMemory) {
  // With no length announced there is nothing to refuse up front, so the client has to notice the
  // excess while it receives the body.
  publish_package("0.3.0", "0123456789abcdef",
                  fmt::format("&size={}&length=none", kUpdatePackageLimit + 1));
  publish_manifest("0.3.0", package_url("0.3.0"), test::sha256_of(kPackageBytes));
  // Reset right before the run, so that peaks from earlier tests in this process do not count
  // against the download.
  reset_peak_resident_bytes();
  const auto outcome = run();
  // Read at once after the run, before other work can raise the peak. Sanitizer builds leave out
  // the one check that uses it, hence maybe_unused. That check allows 64 MiB beyond the limit for
  // everything besides the body.
  [[maybe_unused]] const std::uint64_t peak = peak_resident_bytes();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), kPackageTooLarge);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator holds freed blocks back and adds its own memory to each, so only
  // the plain build's peak measures the download's.
  EXPECT_LT(peak, kUpdatePackageLimit + 64 * 1024 * 1024) << peak;
#endif
  EXPECT_FALSE(fs::exists(data_folder()));
}

TEST_F(SelfUpdateTest, StagingReplacesTheSameVersionAndRemovesOnlyOtherPackages) {
  fs::create_directories(updates());
  // Of these four just the first, a package of another version, is expected to go. The rest pin
  // what cleaning up must leave alone: a foreign file, a suffix in capitals and a dotted temporary
  // name.
  for (const std::string name : {"Zembrik-0.2.29-linux-x86_64.deb", "notes.txt", "old.DEB",
                                 ".Zembrik-0.2.29-linux-x86_64.tmp"}) {
    std::ofstream(updates() / name) << "kept or not";
  }
  // Has the name of the new package but other content, so the byte comparison in expect_staged
  // proves that the file was replaced.
  std::ofstream(updates() / staged_package_name("0.3.0")) << "an earlier download";
  publish_update("0.3.0");
  const auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(names_in(updates()),
            (std::set<std::string>{"Zembrik-0.3.0-linux-x86_64.deb", "notes.txt", "old.DEB",
                                   ".Zembrik-0.2.29-linux-x86_64.tmp"}));
  expect_staged("0.3.0");
}

TEST_F(SelfUpdateTest, TheUserIsToldWhereThePackageIsAndHowToInstallIt) {
  publish_update("0.3.0");
  const auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  // Written out instead of built with staged_package_name, so a change to the naming scheme shows
  // up here.
  const fs::path package = updates() / "Zembrik-0.3.0-linux-x86_64.deb";
  ASSERT_EQ(notifier_.toasts.size(), 1u);
  EXPECT_EQ(notifier_.toasts[0].title, "Доступно обновление Zembrik");
  EXPECT_EQ(notifier_.toasts[0].body,
            "Версия 0.3.0 загружена. Установка не прервёт текущий звонок и запускается только "
            "вручную.\nПакет: " +
                package.string() + " · установка: sudo apt install " + package.string());
  EXPECT_FALSE(notifier_.toasts[0].is_call);
  EXPECT_EQ(count_of(startup_log(), kStagedLine), 1u) << startup_log();
  // Nothing the update leaves behind can be run.
  for (const auto& entry : fs::directory_iterator(updates())) {
    // The keyword struct is required, because the function stat hides the type of the same name.
    struct stat status {};
    ASSERT_EQ(::stat(entry.path().c_str(), &status), 0);
    // 0111 covers the execute bits of owner, group and others: mode 0644 gives 0 and passes, 0755
    // gives 0111 and fails.
    EXPECT_EQ(status.st_mode & 0111, 0u) << entry.path();
  }
}

// A request of the run (both go through one function): a GET with the program's user agent and
// no credentials.
TEST(UpdateRequests, CarryTheUserAgentAndNoCredentials) {
  test::TestPki pki;
  test::TempDir home;
  // Announces the running version, so the run succeeds right after the manifest and the installer
  // address is not requested. That is why one scripted response is enough and a single request is
  // expected.
  const std::string body =
      fmt::format(R"({{"version":"0.2.28","installerUrl":"https://127.0.0.1/x","sha256":"{}"}})",
                  std::string(64, 'a'));
  test::ScriptedServer server(test::Script{
      pki.loopback(),
      fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                  body.size(), body),
      false});
  net::WorkerRuntime runtime;
  // The notifier may be null here because nothing is staged and so no toast is due.
  const auto outcome = runtime.run(
      run_update_check({fmt::format("https://127.0.0.1:{}", server.port()), home.path(), nullptr}));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /linux-update.json HTTP/1.1\r\n")) << requests[0];
  std::string lower = requests[0];
  // Header names are case-insensitive, so the search runs on a lower-case copy; failure messages
  // still print the original text.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find("\r\nuser-agent: zembrik/0.2.28\r\n"), std::string::npos) << requests[0];
  // Searching for the bare word also catches variants such as Proxy-Authorization.
  EXPECT_EQ(lower.find("authorization"), std::string::npos) << requests[0];
  EXPECT_EQ(lower.find("cookie"), std::string::npos) << requests[0];
}

TEST(UpdateNotification, QuotesAPathThatTheShellWouldSplit) {
  const std::string body = update_notification_body("0.3.0", "/home/a b/it's.deb");
  // Within single quotes a shell cannot escape a quote, so the string is closed, an escaped quote
  // added and the string reopened: it's becomes 'it'\''s'.
  EXPECT_TRUE(body.ends_with(R"(· установка: sudo apt install '/home/a b/it'\''s.deb')")) << body;
}

TEST_F(SelfUpdateTest, RedirectsAreFollowedUpToTen) {
  publish_update("0.3.0");
  const std::string path = "/downloads/" + staged_package_name("0.3.0");
  hook("/test-hooks/downloads/redirects?path=" + path + "&count=10");
  const auto ten = run();
  ASSERT_TRUE(ten) << ten.error().to_string();
  expect_staged("0.3.0");

  // Removes what the first run staged, so the final check speaks for the run with eleven redirects
  // alone.
  fs::remove_all(data_folder());
  hook("/test-hooks/downloads/redirects?path=" + path + "&count=11");
  const auto eleven = run();
  ASSERT_FALSE(eleven);
  EXPECT_NE(eleven.error().to_string().find("more than 10 redirects"), std::string::npos)
      << eleven.error().to_string();
  EXPECT_FALSE(fs::exists(updates()));
}

TEST_F(SelfUpdateTest, TheUpdateThreadLogsAFailedRunOnceAndASuccessfulOneNotAtAll) {
  // The 404 applies to one response: the second run below reads the manifest normally without the
  // hook being cleared.
  hook("/test-hooks/next-response?status=404&skip_handler=1&path=/linux-update.json");
  update_worker({origin(), data_folder(), &notifier_});
  const std::string manifest_url = origin() + "/linux-update.json";
  EXPECT_EQ(count_of(startup_log(), "automatic update deferred: "), 1u) << startup_log();
  // Together with the count above this shows that the one deferred line is exactly this one,
  // ending right after the address.
  EXPECT_EQ(count_of(startup_log(),
                     "automatic update deferred: HTTP status 404 from GET " + manifest_url + "\n"),
            1u)
      << startup_log();

  // The same version as the running one makes a run that succeeds with nothing to stage. The log
  // is kept between the runs, so the count staying at 1 means this run added no line.
  publish_update("0.2.28");
  update_worker({origin(), data_folder(), &notifier_});
  EXPECT_EQ(count_of(startup_log(), "automatic update deferred: "), 1u) << startup_log();

  // Makes the worker fail before it can start a check; the failure must still reach the log. The
  // switch is not scoped, so it is set back before the checks and does not affect later tests.
  backend::testing::refuse_operation_runtimes(true);
  update_worker({origin(), data_folder(), &notifier_});
  backend::testing::refuse_operation_runtimes(false);
  EXPECT_EQ(count_of(startup_log(),
                     "automatic update deferred: Не удалось запустить клиентский runtime\n"),
            1u)
      << startup_log();
}

// The devserver announcing a package file of its own (--update-package, which scripts/run passes
// with the package that scripts/package built): the client downloads it, checks it against the
// announced digest and stages exactly its bytes.
TEST(SelfUpdateFromAPackageFile, TheAnnouncedFileIsStagedByteForByte) {
  test::TempDir folder;
  const std::string name = staged_package_name("0.3.0");
  std::string bytes;
  // 7919 leaves 239 when divided by 256, an odd number, so the bytes run through all 256 values,
  // zero and line breaks included, before repeating. Any treatment as text would show. The 7 extra
  // bytes keep the size of 3145735 off a round block boundary.
  for (std::size_t i = 0; i < 3 * 1024 * 1024 + 7; ++i) bytes += static_cast<char>(i * 7919 % 256);
  // The temporary stream closes with this statement, so the file is complete before the server is
  // started on it.
  std::ofstream(folder.path() / name, std::ios::binary) << bytes;
  // No manifest is published by the test. The file name is the one thing handed over that carries
  // the version 0.3.0.
  auto server =
      test::DevserverProcess::start({}, {"--update-package", (folder.path() / name).string()});
  ASSERT_TRUE(server) << server.error().to_string();
  const test::ScopedEnv local_app_data("LOCALAPPDATA", folder.path().string());
  // Lies in the same temporary folder as the source file, but staging works in its "updates"
  // subfolder, apart from the source.
  const fs::path data_folder = folder.path() / "Zembrik";
  RecordingNotifier notifier;

  net::WorkerRuntime runtime;
  const auto outcome = runtime.run(run_update_check({(*server)->origin(), data_folder, &notifier}));
  ASSERT_TRUE(outcome) << outcome.error().to_string() << (*server)->log();
  const fs::path staged = data_folder / "updates" / name;
  // EXPECT_TRUE on the comparison instead of EXPECT_EQ, which would print megabytes of binary data
  // on a failure.
  EXPECT_TRUE(test::read_text_file(staged) == bytes) << "the staged package differs";
  ASSERT_EQ(notifier.toasts.size(), 1u);
  EXPECT_NE(notifier.toasts[0].body.find(staged.string()), std::string::npos);
  EXPECT_EQ(count_of(test::read_text_file(data_folder / "startup.log"), std::string(kStagedLine)),
            1u);
}

}  // namespace
}  // namespace zb::program
