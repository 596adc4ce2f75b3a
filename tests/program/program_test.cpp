// The program as a user starts it: a child process with its own data folder, whose backend
// log, Qt log and exit status are read from outside.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/account/credential_factory.hpp"
#include "backend/session_keyring.hpp"
#include "devserver/devserver_api.hpp"
#include "main/private_profile.hpp"
#include "main/profile_lock.hpp"
#include "program/update_channel.hpp"
#include "support/child_process.hpp"
#include "support/devserver_process.hpp"
#include "support/temp_dir.hpp"
#include "zb/net/credential_store.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/store/local_store.hpp"

namespace zb::program {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::lines_of;

// The messages of backend log lines ("2026-12-15 10:00:00.000 pid=N message").
std::vector<std::string> messages_of(const std::string& log) {
  static const std::regex prefix(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} pid=\d+ (.*)$)");
  std::vector<std::string> messages;
  for (const std::string& line : lines_of(log)) {
    std::smatch match;
    if (std::regex_match(line, match, prefix)) messages.push_back(match[1]);
  }
  return messages;
}

// Whether `expected` appear in `messages` in this order (others may come between).
bool in_order(const std::vector<std::string>& messages, const std::vector<std::string>& expected) {
  std::size_t next = 0;
  for (const std::string& message : messages) {
    if (next < expected.size() && message == expected[next]) ++next;
  }
  return next == expected.size();
}

const std::vector<std::string> kStartSteps = {
    "process started",  "creating QGuiApplication", "creating QQmlApplicationEngine",
    "loading Main.qml", "QML root object created",  "Main.qml load returned",
    "entering Qt event loop"};

// Every run has a private session bus with an unlocked Secret Service, the product's only
// credential store. XDG_RUNTIME_DIR is unset for the program, which makes Qt warn at start.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto keyring = test::SessionKeyring::start(test::SessionKeyring::Services::secret_service);
    ASSERT_TRUE(keyring) << keyring.error().to_string();
    keyring_ = std::move(*keyring);
  }

  std::map<std::string, std::string> environment(std::string platform = "offscreen") const {
    return {{"LOCALAPPDATA", folder_.path().string()},
            {"ZB_SMOKE_TEST", "1"},
            {"QT_QPA_PLATFORM", std::move(platform)},
            {"ZB_SERVER_ORIGIN", "https://127.0.0.1:1"},
            {"XDG_RUNTIME_DIR", ""}};
  }
  std::string startup_log() const {
    return test::read_text_file(folder_.path() / "Zembrik" / "startup.log");
  }
  bool logged(const std::string& message, std::chrono::milliseconds patience = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& m : messages_of(startup_log())) {
        if (m == message) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::ptrdiff_t count_logged(const std::string& message) const {
    return std::ranges::count(messages_of(startup_log()), message);
  }
  // Whether `message` is logged `times` times in all before `program` ends or 20 s pass.
  bool wait_until_logged_times(const std::string& message, std::ptrdiff_t times,
                               test::ChildProcess& program) const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (count_logged(message) < times && program.running() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return count_logged(message) >= times;
  }

  test::TempDir folder_;
  std::unique_ptr<test::SessionKeyring> keyring_;
};

unsigned mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST_F(ProgramTest, ANormalStartLogsEveryStepToBothBackendLogsAndQtsLinesToItsOwn) {
  test::ChildProcess program({ZB_PROGRAM_PATH}, environment(), folder_.path() / "out.txt");
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(logged("entering Qt event loop")) << startup_log() << program.output();
  program.terminate();
  program.wait_for(10s);

  const auto messages = messages_of(startup_log());
  EXPECT_TRUE(in_order(messages, kStartSteps)) << startup_log();
  std::vector<fs::path> launches;
  for (const auto& entry : fs::directory_iterator(folder_.path() / "Zembrik" / "logs")) {
    launches.push_back(entry.path());
  }
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_TRUE(std::regex_match(launches[0].filename().string(),
                               std::regex(R"(launch-\d{8}-\d{6}-\d+\.log)")));
  EXPECT_EQ(test::read_text_file(launches[0]), startup_log());

  // Without XDG_RUNTIME_DIR Qt warns at start: one line in the Qt log's own form.
  const std::string qt_log = test::read_text_file(folder_.path() / "Zembrik" / "qt.log");
  const std::regex qt_line(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} (DEBUG|WARN|ERROR|FATAL|INFO) \S+:\d+ .+$)");
  const auto qt_lines = lines_of(qt_log);
  ASSERT_FALSE(qt_lines.empty());
  for (const std::string& line : qt_lines) EXPECT_TRUE(std::regex_match(line, qt_line)) << line;
  EXPECT_NE(qt_log.find("XDG_RUNTIME_DIR"), std::string::npos);
  EXPECT_NE(program.output().find("XDG_RUNTIME_DIR"), std::string::npos);
}

TEST_F(ProgramTest, AMissingMainDocumentIsLoggedAndTheProgramKeepsRunning) {
  test::ChildProcess program({ZB_PROGRAM_DRIVER_PATH, "missing-main"}, environment(),
                folder_.path() / "out.txt");
  ASSERT_TRUE(logged("entering Qt event loop")) << startup_log() << program.output();
  EXPECT_TRUE(in_order(messages_of(startup_log()),
                       {"loading Main.qml", "QML root object creation failed",
                        "Main.qml load returned", "entering Qt event loop"}))
      << startup_log();
  EXPECT_FALSE(program.wait_for(300ms));
  program.terminate();
}

TEST_F(ProgramTest, AFaultInTheEntryStepsExitsWith101AndAPanicLine) {
  test::ChildProcess program({ZB_PROGRAM_DRIVER_PATH, "fatal"}, environment(), folder_.path() / "out.txt");
  EXPECT_EQ(program.wait_for(20s), 101);
  const std::string log = startup_log();
  EXPECT_NE(log.find("panic: "), std::string::npos) << log;
  EXPECT_NE(log.find("entry step failed on purpose"), std::string::npos) << log;
  EXPECT_EQ(program.output().find("panic"), std::string::npos);
}

TEST_F(ProgramTest, AProfileActivatedWithTheToolRestoresItsSessionAndSyncs) {
  test::DevserverOptions options;
  options.test_hooks = true;
  auto server = test::DevserverProcess::start(options);
  ASSERT_TRUE(server) << server.error().to_string();
  const auto invitation = test::create_invitation(**server);
  ASSERT_TRUE(invitation) << invitation.error().to_string();
  std::ofstream(folder_.path() / "invitation") << *invitation << '\n';

  auto profile = environment();
  profile.erase("XDG_RUNTIME_DIR");
  profile["ZB_SERVER_ORIGIN"] = (*server)->origin();
  test::ChildProcess activation({ZB_ACTIVATE_PATH}, profile, folder_.path() / "activation.txt",
                   folder_.path() / "invitation");
  ASSERT_EQ(activation.wait_for(30s), 0) << activation.output();
  EXPECT_TRUE(std::regex_match(activation.output(), std::regex(R"([0-9a-f-]{36}\n)")))
      << activation.output();

  test::ChildProcess program({ZB_PROGRAM_DRIVER_PATH, "report-status"}, profile, folder_.path() / "out.txt");
  const auto statuses = [&] {
    std::vector<std::string> shown;
    for (const std::string& line : lines_of(program.output())) {
      if (line.starts_with("status: ")) shown.push_back(line.substr(8));
    }
    return shown;
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && program.running() &&
         !in_order(statuses(), {"E2EE-синхронизация активна"})) {
    std::this_thread::sleep_for(20ms);
  }
  const auto shown = statuses();
  ASSERT_FALSE(shown.empty()) << program.output();
  EXPECT_EQ(shown.front(), "Сессия восстановлена · E2EE запускается");
  EXPECT_TRUE(in_order(shown, {"E2EE активировано", "E2EE-синхронизация активна"}))
      << program.output();
  program.terminate();
  EXPECT_TRUE(program.wait_for(10s));

  // The genesis that the program's first sync signed names this platform.
  const auto credentials = backend::make_credential_store();
  const auto session = net::load_stored_session(*credentials);
  ASSERT_TRUE(session) << session.error().to_string();
  const auto devices = test::get(**server, "/v2/account/devices", session->access_token);
  ASSERT_TRUE(devices) << devices.error().to_string();
  EXPECT_NE(devices->body.find(R"("platform":"linux")"), std::string::npos) << devices->body;
}

TEST_F(ProgramTest, ClosingTheWindowEndsTheLoopAndExitsWithZero) {
  test::VirtualDisplay display(folder_.path());
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  auto with_display = environment("xcb");
  with_display["DISPLAY"] = display.name();
  // Under the sanitizers: the X11 platform's D-Bus accessibility bridge and its unloaded
  // plugins leave allocations at exit that are not the program's; the offscreen runs above
  // keep leak detection on.
  with_display["ASAN_OPTIONS"] = "detect_leaks=0";
  test::ChildProcess program({ZB_PROGRAM_PATH}, with_display, folder_.path() / "out.txt");
  ASSERT_TRUE(logged("entering Qt event loop")) << startup_log() << program.output();

  // A search can fail while Qt creates and drops helper windows: ask again until it finds it.
  std::vector<std::string> windows;
  for (int attempt = 0; attempt < 200 && windows.empty(); ++attempt) {
    test::ChildProcess search({"xdotool", "search", "--name", "^Zembrik$"}, {{"DISPLAY", display.name()}},
                 folder_.path() / "window.txt");
    if (search.wait_for(10s) == 0) windows = lines_of(search.output());
    if (windows.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(windows.empty()) << "the window never appeared";
  test::ChildProcess close({ZB_CLOSE_WINDOW_PATH, windows.front()}, {{"DISPLAY", display.name()}},
              folder_.path() / "close.txt");
  ASSERT_EQ(close.wait_for(10s), 0) << close.output();

  EXPECT_EQ(program.wait_for(20s), 0) << program.output();
  // Workers that were still running (the server check) may log after the loop's last line.
  EXPECT_TRUE(in_order(messages_of(startup_log()), {"entering Qt event loop", "Qt event loop exited"}))
      << startup_log();
}

// One program per profile: while one runs, every further start on its data folder is refused
// in the interface's language, naming the lock file, and leaves the running one and its lock
// alone; a lock left by a program that was killed does not stop the next start.
TEST_F(ProgramTest, AProfileRunsOneProgramAtATime) {
  const fs::path lock_file = folder_.path() / "Zembrik" / kProfileLockFileName;
  test::ChildProcess first({ZB_PROGRAM_PATH}, environment(), folder_.path() / "first.txt");
  ASSERT_TRUE(logged("entering Qt event loop")) << startup_log() << first.output();
  const std::string refused =
      fmt::format("start refused: profile in use by process {}", first.pid());
  EXPECT_EQ(mode_of(lock_file), 0600u);

  test::ChildProcess second({ZB_PROGRAM_PATH}, environment(), folder_.path() / "second.txt");
  EXPECT_EQ(second.wait_for(20s), kProfileInUseExitStatus) << second.output();
  EXPECT_NE(second.output().find("Zembrik уже запущен с этим профилем."), std::string::npos)
      << second.output();
  EXPECT_NE(second.output().find(fmt::format("файл блокировки «{}» можно удалить",
                                             lock_file.string())),
            std::string::npos)
      << second.output();
  EXPECT_EQ(count_logged(refused), 1) << startup_log();

  // The running program's store takes a change meanwhile; the next refusal reads its language.
  const fs::path database = folder_.path() / "Zembrik" / "client.sqlite3";
  const auto store = store::open_local_store(database);
  ASSERT_TRUE(store) << store.error().to_string();
  ASSERT_TRUE(store::set_client_metadata(*store, "ui_language", "en"));
  test::ChildProcess third({ZB_PROGRAM_PATH}, environment(), folder_.path() / "third.txt");
  EXPECT_EQ(third.wait_for(20s), kProfileInUseExitStatus) << third.output();
  EXPECT_NE(third.output().find("Zembrik is already running with this profile."),
            std::string::npos)
      << third.output();
  EXPECT_NE(third.output().find(fmt::format("the lock file \u201c{}\u201d may be removed",
                                            lock_file.string())),
            std::string::npos)
      << third.output();
  EXPECT_EQ(count_logged(refused), 2) << startup_log();

  EXPECT_TRUE(first.running()) << first.output();
  EXPECT_EQ(count_logged("creating QGuiApplication"), 1) << startup_log();

  // A kill leaves the lock file behind, as a crash would; the next start takes it over.
  ::kill(first.pid(), SIGKILL);
  ASSERT_TRUE(first.wait_for(10s));
  ASSERT_TRUE(fs::exists(lock_file));
  test::ChildProcess next({ZB_PROGRAM_PATH}, environment(), folder_.path() / "next.txt");
  EXPECT_TRUE(wait_until_logged_times("entering Qt event loop", 2, next))
      << startup_log() << next.output();
  EXPECT_TRUE(next.running()) << next.output();
}

// SIGTERM (a desktop's log-out) and SIGINT end the program through its exit steps: the loop
// returns, the status is 0 and the lock file is gone.
TEST_F(ProgramTest, TerminationSignalsEndTheProgramCleanlyAndRemoveTheLock) {
  const fs::path lock_file = folder_.path() / "Zembrik" / kProfileLockFileName;
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const auto exits_before = count_logged("Qt event loop exited");
    const auto starts_before = count_logged("entering Qt event loop");
    test::ChildProcess program({ZB_PROGRAM_PATH}, environment(), folder_.path() / "out.txt");
    ASSERT_TRUE(wait_until_logged_times("entering Qt event loop", starts_before + 1, program))
        << startup_log() << program.output();
    ASSERT_TRUE(fs::exists(lock_file));
    ::kill(program.pid(), signal);
    EXPECT_EQ(program.wait_for(20s), 0) << program.output();
    EXPECT_EQ(count_logged("Qt event loop exited"), exits_before + 1) << startup_log();
    EXPECT_FALSE(fs::exists(lock_file));
  }
}

// A lock file whose text names another machine (a cloned disk, a restored backup, a shared home
// folder) is taken over when no process holds its native lock, and refuses the start, naming
// the file, while one does.
TEST_F(ProgramTest, ALockOfAnotherMachineIsTakenOverOnlyWhenNobodyHoldsIt) {
  const fs::path lock_file = folder_.path() / "Zembrik" / kProfileLockFileName;
  fs::create_directories(lock_file.parent_path());
  const auto write_foreign_lock = [&] {
    std::ofstream(lock_file) << "4242\nzembrik\nanother-machine\n"
                                "0123456789abcdef0123456789abcdef\n";
  };

  write_foreign_lock();
  {
    // util-linux's flock holds the file's native lock, as a running program's QLockFile does.
    test::ChildProcess holder(
        {"flock", "--nonblock", "--no-fork", lock_file.string(), "sleep", "60"}, {},
        folder_.path() / "holder.txt");
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(holder.running()) << holder.output();
    test::ChildProcess refused({ZB_PROGRAM_PATH}, environment(), folder_.path() / "refused.txt");
    EXPECT_EQ(refused.wait_for(20s), kProfileInUseExitStatus) << refused.output();
    EXPECT_NE(refused.output().find(fmt::format("«{}»", lock_file.string())), std::string::npos)
        << refused.output();
    EXPECT_EQ(count_logged("start refused: profile in use by process 4242"), 1) << startup_log();
    ::kill(holder.pid(), SIGKILL);
    ASSERT_TRUE(holder.wait_for(10s));
  }

  write_foreign_lock();
  test::ChildProcess program({ZB_PROGRAM_PATH}, environment(), folder_.path() / "out.txt");
  EXPECT_TRUE(wait_until_logged_times("entering Qt event loop", 1, program))
      << startup_log() << program.output();
  EXPECT_NE(test::read_text_file(lock_file).find(std::to_string(program.pid())), std::string::npos);
}

// The entries of a profile that the start makes private, each left readable by others as an
// earlier build, a copy without -p or a restore leaves them, with the mode it must end with.
struct ProfileEntry {
  const char* name;
  bool folder;
};
const ProfileEntry kProfileEntries[] = {
    {"", true},
    {"client.sqlite3", false},
    {"client.sqlite3-wal", false},
    {"client.sqlite3-shm", false},
    {"startup.log", false},
    {"qt.log", false},
    {"logs", true},
    {"logs/launch-20260101-000000-1.log", false},
    {"media-cache", true},
    {"media-cache/0b7e5a52-2f5c-4e43-9a2a-5b8c8a6f4d11.jpg", false},
    {"media-cache/voice-0b7e5a52-2f5c-4e43-9a2a-5b8c8a6f4d11.wav", false},
    {"outbox-media", true},
    {"outbox-media/0b7e5a52-2f5c-4e43-9a2a-5b8c8a6f4d11.file", false},
    {"zembrik.lock", false},
};

// A profile in `data` with every entry above, all readable by others: the database holds the
// language `language` and stays open on `kept` (so that its write-ahead log and shared-memory
// file exist); the lock file is one that a program of another machine left.
void write_loose_profile(const fs::path& data, const std::string& language,
                         std::optional<store::KeptConnection>& kept) {
  fs::create_directories(data / "logs");
  fs::create_directories(data / "media-cache");
  fs::create_directories(data / "outbox-media");
  const auto store = store::open_local_store(data / "client.sqlite3");
  ASSERT_TRUE(store) << store.error().to_string();
  auto connection = store::KeptConnection::open(*store);
  ASSERT_TRUE(connection) << connection.error().to_string();
  kept.emplace(std::move(*connection));
  ASSERT_TRUE(store::set_client_metadata(*store, "ui_language", language));
  for (const ProfileEntry& entry : kProfileEntries) {
    const fs::path path = data / entry.name;
    if (!entry.folder && !fs::exists(path)) std::ofstream(path) << "kept";
    ASSERT_TRUE(fs::exists(path)) << path;
    fs::permissions(path, fs::perms(entry.folder ? 0755 : 0644));
  }
  std::ofstream(data / "zembrik.lock") << "4242\nzembrik\nanother-machine\n\n";
}

// A start after a copy or a restore makes every file and folder of the profile private before
// the store opens, and takes the other machine's lock over.
TEST_F(ProgramTest, AStartMakesEveryFileOfTheProfilePrivate) {
  const fs::path data = folder_.path() / "Zembrik";
  std::optional<store::KeptConnection> kept;
  ASSERT_NO_FATAL_FAILURE(write_loose_profile(data, "ru", kept));

  test::ChildProcess program({ZB_PROGRAM_PATH}, environment(), folder_.path() / "out.txt");
  ASSERT_TRUE(logged("entering Qt event loop")) << startup_log() << program.output();
  for (const ProfileEntry& entry : kProfileEntries) {
    EXPECT_EQ(mode_of(data / entry.name), entry.folder ? 0700u : 0600u) << entry.name;
  }
  for (const auto& log : fs::directory_iterator(data / "logs")) {
    EXPECT_EQ(mode_of(log.path()), 0600u) << log.path();
  }
}

// One entry that another user owns refuses the start, before the store opens: the user is told
// which entry and why in the interface's language, the log says so where it can be written, and
// the entry is left as it is.
TEST_F(ProgramTest, AnEntryOfAnotherUserRefusesTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give a file to another user";
  constexpr uid_t kOtherUser = 4242;
  struct Case {
    const char* entry;
    const char* language;
    const char* told;
  };
  const Case cases[] = {
      {"", "en", "belongs to another user, so the profile is not used"},
      {"client.sqlite3", "ru", "принадлежит другому пользователю, поэтому профиль не используется"},
      {"client.sqlite3-wal", "ru", "принадлежит другому пользователю"},
      {"startup.log", "en", "belongs to another user"},
      {"logs/launch-20260101-000000-1.log", "en", "belongs to another user"},
      {"media-cache", "ru", "принадлежит другому пользователю"},
      {"media-cache/0b7e5a52-2f5c-4e43-9a2a-5b8c8a6f4d11.jpg", "en", "belongs to another user"},
      {"zembrik.lock", "ru", "принадлежит другому пользователю"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const test::TempDir root;
    const fs::path data = root.path() / "Zembrik";
    std::optional<store::KeptConnection> kept;
    ASSERT_NO_FATAL_FAILURE(write_loose_profile(data, c.language, kept));
    const fs::path foreign = *c.entry != '\0' ? data / c.entry : data;
    ASSERT_EQ(::chown(foreign.c_str(), kOtherUser, kOtherUser), 0);
    const unsigned foreign_mode = mode_of(foreign);

    auto env = environment();
    env["LOCALAPPDATA"] = root.path().string();
    test::ChildProcess program({ZB_PROGRAM_PATH}, env, root.path() / "out.txt");
    EXPECT_EQ(program.wait_for(20s), kPrivateProfileExitStatus) << program.output();
    const std::string shown = foreign.string();
    const std::string path_text = std::string(c.language) == "en"
                                      ? fmt::format("\u201c{}\u201d", shown)
                                      : fmt::format("«{}»", shown);
    EXPECT_NE(program.output().find(path_text + " " + c.told), std::string::npos)
        << program.output();

    const std::string log = test::read_text_file(data / "startup.log");
    // Nothing is written into a folder or a log of another user.
    const bool log_writable = foreign != data && foreign != data / "startup.log";
    EXPECT_EQ(log.find(fmt::format("start refused: {}: owned by another user (uid {})", shown,
                                   kOtherUser)) != std::string::npos,
              log_writable)
        << log;
    EXPECT_EQ(log.find("creating QGuiApplication"), std::string::npos) << log;
    struct stat status {};
    ASSERT_EQ(::stat(foreign.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kOtherUser);
    EXPECT_EQ(status.st_mode & 07777, foreign_mode);
    ASSERT_EQ(::chown(foreign.c_str(), 0, 0), 0);  // so that the folder can be removed
  }
}

// Whether a thread of the process `pid` has this name.
bool has_thread_named(pid_t pid, std::string_view name) {
  std::error_code error;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
    if (test::read_text_file(task.path() / "comm") == std::string(name) + "\n") return true;
  }
  return false;
}

// The program's update thread against the devserver's update channel.
class ProgramUpdateTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    test::DevserverOptions options;
    options.test_hooks = true;
    auto server = test::DevserverProcess::start(options);
    ASSERT_TRUE(server) << server.error().to_string();
    server_ = std::move(*server);
  }
  // Version 0.3.0, whose manifest the server holds back for `delay_ms` on its first request.
  void publish_update(int delay_ms) {
    const std::string bytes = "a package";
    const std::string name = "Zembrik-0.3.0-linux-x86_64.deb";
    ASSERT_TRUE(test::publish_package(*server_, name, bytes));
    ASSERT_TRUE(test::publish_manifest(*server_, "0.3.0", server_->origin() + "/downloads/" + name,
                                       test::sha256_of(bytes)));
    if (delay_ms > 0) {
      ASSERT_TRUE(test::post_hook(
          *server_,
          fmt::format("/test-hooks/next-response?delay_ms={}&path=/linux-update.json", delay_ms)));
    }
  }
  // The environment of a program that checks for updates on the devserver.
  std::map<std::string, std::string> updating_environment() const {
    auto updating = environment();
    updating["ZB_SMOKE_TEST"] = "";  // unset
    updating["ZB_SERVER_ORIGIN"] = server_->origin();
    return updating;
  }
  std::size_t logged_count(std::string_view part) const {
    std::size_t count = 0;
    for (const std::string& message : messages_of(startup_log())) {
      if (message.find(part) != std::string::npos) ++count;
    }
    return count;
  }

  std::unique_ptr<test::DevserverProcess> server_;
};

TEST_F(ProgramUpdateTest, TheUpdateThreadStagesAPublishedUpdateAfterTheMainDocumentLoaded) {
  publish_update(3000);
  test::ChildProcess program({ZB_PROGRAM_PATH}, updating_environment(), folder_.path() / "out.txt");
  ASSERT_TRUE(program.started());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool named = false;
  while (!named && std::chrono::steady_clock::now() < deadline && program.running()) {
    named = has_thread_named(program.pid(), "zembrik-update");
    if (!named) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(named);
  const std::string staged = "automatic update 0.3.0 staged; installer launch requires user action";
  ASSERT_TRUE(logged(staged)) << startup_log() << program.output();
  EXPECT_TRUE(in_order(messages_of(startup_log()), {"Main.qml load returned", staged}))
      << startup_log();
  EXPECT_EQ(logged_count(staged), 1u);
  EXPECT_EQ(logged_count("automatic update deferred"), 0u) << startup_log();
  EXPECT_EQ(test::read_text_file(folder_.path() / "Zembrik" / "updates" /
                                 "Zembrik-0.3.0-linux-x86_64.deb"),
            "a package");
  program.terminate();
  program.wait_for(10s);
}

TEST_F(ProgramUpdateTest, WithoutLocalAppDataThePackageIsStagedInTheXdgDataFolder) {
  publish_update(0);
  auto xdg = updating_environment();
  xdg["LOCALAPPDATA"] = "";  // unset
  xdg["XDG_DATA_HOME"] = (folder_.path() / "xdg").string();
  test::ChildProcess program({ZB_PROGRAM_PATH}, xdg, folder_.path() / "out.txt");
  const fs::path package =
      folder_.path() / "xdg" / "Zembrik" / "updates" / "Zembrik-0.3.0-linux-x86_64.deb";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(package) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(test::read_text_file(package), "a package") << program.output();
  program.terminate();
  program.wait_for(10s);
}

TEST_F(ProgramUpdateTest, AnEmptyZbSmokeTestStartsNoUpdateThread) {
  publish_update(0);
  test::ChildProcess program({ZB_PROGRAM_DRIVER_PATH, "smoke-test-empty"}, updating_environment(),
                             folder_.path() / "out.txt");
  ASSERT_TRUE(logged("entering Qt event loop")) << startup_log() << program.output();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(has_thread_named(program.pid(), "zembrik-update"));
  program.terminate();
  program.wait_for(10s);
  EXPECT_EQ(logged_count("update"), 0u) << startup_log();
  EXPECT_EQ(server_->log().find("/linux-update.json"), std::string::npos) << server_->log();
  EXPECT_FALSE(fs::exists(folder_.path() / "Zembrik" / "updates"));
}

TEST_F(ProgramUpdateTest, ARunTimeThatCannotBeBuiltDefersTheUpdate) {
  publish_update(0);
  test::ChildProcess program({ZB_PROGRAM_DRIVER_PATH, "refuse-runtimes"}, updating_environment(),
                             folder_.path() / "out.txt");
  const std::string deferred = "automatic update deferred: Не удалось запустить клиентский runtime";
  ASSERT_TRUE(logged(deferred)) << startup_log() << program.output();
  EXPECT_TRUE(in_order(messages_of(startup_log()), {"Main.qml load returned", deferred}));
  program.terminate();
  program.wait_for(10s);
  EXPECT_EQ(logged_count("automatic update"), 1u) << startup_log();
  EXPECT_EQ(server_->log().find("/linux-update.json"), std::string::npos) << server_->log();
}

}  // namespace
}  // namespace zb::program
