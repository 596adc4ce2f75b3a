/*
 * Checks what the backend log, the Qt message handler and the panic logger leave on disk. Each
 * scenario runs its writes in a forked child whose data folder is a temporary one chosen through
 * environment variables, with standard error sent to a file. The parent waits for the child to
 * exit and then compares the files, so expectations belong in the parent and not in the child's
 * body. The child's process id is carried back because line prefixes and launch file names contain
 * it.
 */
#include "backend/logs/backend_log.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtCore/QtGlobal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/logs/qt_log.hpp"
#include "net/net_test_support.hpp"
#include "net/scripted_server.hpp"
#include "net/test_pki.hpp"
#include "support/temp_dir.hpp"
#include "zb/base/clock.hpp"
#include "zb/net/log.hpp"

namespace zb::backend {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Splits at newlines without an extra element for a closing one: "a\nb\n" gives two lines, and an
// empty text gives none.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(test::read_text_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each case runs in a child process, because the per-launch file is fixed once per process.
// The child writes; the parent reads what it left behind.
class LogFilesTest : public ::testing::Test {
 protected:
  // Runs `body` in a child whose environment names only the temporary folders it is given and
  // whose standard error goes to a file; returns the child's process id.
  pid_t in_child(const std::function<void()>& body,
                 std::optional<fs::path> local_app_data = std::nullopt,
                 std::optional<fs::path> xdg_data_home = std::nullopt) {
    // Waiting before returning means the child has finished writing by the time the caller reads
    // the files.
    const pid_t child = fork_child(body, local_app_data, xdg_data_home);
    expect_clean_exit(child);
    return child;
  }

  // Runs `body` in a child as in_child does, with what `start` returns in the parent. `start`
  // runs after the fork because it may start threads (a server): a child forked while one of
  // them holds a lock (the allocator's, a library's) would wait for it forever.
  pid_t in_child_started_after(const std::function<std::string()>& start,
                               const std::function<void(const std::string&)>& body) {
    // The pipe has to exist before the fork so that both processes inherit its ends: the child
    // reads from channel[0], the parent writes to channel[1].
    int channel[2];
    EXPECT_EQ(::pipe(channel), 0);
    const pid_t child = fork_child([&] {
      ::close(channel[1]);
      std::string given;
      char chunk[256];
      // Blocks until the parent closes its write end, so `body` starts after `start` has finished.
      // The child closed its own copy of that end first; with it open, read would never report end
      // of file. Texts longer than 256 bytes arrive in several chunks and are joined.
      for (ssize_t n; (n = ::read(channel[0], chunk, sizeof chunk)) > 0;) given.append(chunk, n);
      body(given);
    });
    ::close(channel[0]);
    // The fork is already done here, so threads started by this call exist in the parent alone.
    const std::string given = start();
    // One write must take the whole text; closing the channel afterwards is what tells the child
    // that the text is complete.
    EXPECT_EQ(::write(channel[1], given.data(), given.size()), static_cast<ssize_t>(given.size()));
    ::close(channel[1]);
    expect_clean_exit(child);
    return child;
  }

  // Returns in the parent only, since the child leaves through _Exit. The caller has to pass the
  // id to expect_clean_exit, which reaps the child.
  pid_t fork_child(const std::function<void()>& body,
                   std::optional<fs::path> local_app_data = std::nullopt,
                   std::optional<fs::path> xdg_data_home = std::nullopt) {
    // The default applies only when neither folder is given. A test that passes just the XDG
    // folder therefore runs with LOCALAPPDATA unset.
    if (!local_app_data && !xdg_data_home) local_app_data = root_.path();
    // Text still buffered at the fork would be copied into the child and come out a second time at
    // the child's own flush.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      // The file takes the place of descriptor 2, so everything the child sends to standard error
      // is captured, however it is written.
      const int err = ::open(stderr_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, STDERR_FILENO);
      ::unsetenv("LOCALAPPDATA");
      ::unsetenv("XDG_DATA_HOME");
      ::setenv("HOME", (root_.path() / "home").c_str(), 1);
      // Both variables were cleared above, so values from the machine running the tests cannot
      // leak in. HOME also points below the temporary root, which keeps a fallback to it inside
      // that root.
      if (local_app_data) ::setenv("LOCALAPPDATA", local_app_data->c_str(), 1);
      if (xdg_data_home) ::setenv("XDG_DATA_HOME", xdg_data_home->c_str(), 1);
      body();
      // _Exit does not flush stdio buffers, so this has to come first or buffered output would be
      // lost.
      std::fflush(nullptr);
      // Ends the child without running destructors or exit handlers, so its copies of the fixture
      // and of the test runner are not torn down. The code is 0 even if an expectation failed
      // inside `body`.
      std::_Exit(0);
    }
    return child;
  }

  static void expect_clean_exit(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal, for example by an abort, fails the first half; one that exits
    // with another code fails the second.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  fs::path folder() const { return root_.path() / "Zembrik"; }
  fs::path stderr_path() const { return root_.path() / "stderr.txt"; }

  // Gives an empty list when "logs" is missing or is not a directory, where the iterator would
  // throw. The order of the entries is unspecified.
  std::vector<fs::path> launch_files(const fs::path& data) const {
    std::vector<fs::path> files;
    if (!fs::is_directory(data / "logs")) return files;
    for (const auto& entry : fs::directory_iterator(data / "logs")) files.push_back(entry.path());
    return files;
  }

  // The lines of "startup.log" after checking that the one launch file holds the same.
  std::vector<std::string> both_files(const fs::path& data) {
    const auto launches = launch_files(data);
    EXPECT_EQ(launches.size(), 1u);
    const auto startup = lines_of(data / "startup.log");
    // EXPECT_EQ does not stop the function, so front() needs its own guard against an empty list.
    if (launches.size() == 1) {
      EXPECT_EQ(lines_of(launches.front()), startup);
    }
    return startup;
  }

  // Builds a regular expression for a line such as "2026-03-01 23:59:59.250 pid=4242 process
  // started". `message` is inserted as a pattern, so special characters in it keep their regex
  // meaning.
  static std::string backend_line(pid_t pid, const std::string& message) {
    return R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} pid=)" + std::to_string(pid) + " " + message +
           "$";
  }

  test::TempDir root_;
};

TEST_F(LogFilesTest, BothBackendFilesHoldTheLineWithItsPrefix) {
  const pid_t pid = in_child([] {
    write_log_line("process started");
    // One message with a line break inside, so the two calls produce three lines.
    write_log_line("panic: main.cpp:1:2\nsecond line");
  });
  const auto lines = both_files(folder());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(backend_line(pid, "process started"))));
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(backend_line(pid, "panic: main.cpp:1:2"))));
  EXPECT_EQ(lines[2], "second line") << "later lines of a message carry no prefix";
  const auto name = launch_files(folder()).front().filename().string();
  EXPECT_TRUE(std::regex_match(
      name, std::regex(R"(launch-\d{8}-\d{6}-)" + std::to_string(pid) + R"(\.log)")))
      << name;
  // Equality, not a bit test: permissions for the group or for others would fail it as well.
  for (const fs::path& log : {folder() / "startup.log", launch_files(folder()).front()}) {
    EXPECT_EQ(fs::status(log).permissions(), fs::perms::owner_read | fs::perms::owner_write) << log;
  }
  EXPECT_TRUE(test::read_text_file(stderr_path()).empty());
}

TEST_F(LogFilesTest, ALaunchThatPassesMidnightKeepsTheFileNamedWithItsStart) {
  const pid_t pid = in_child([] {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The zone is set to UTC first so that the expected dates do not depend on the machine. Static
    // storage keeps the clock alive until the child exits.
    static ManualClock clock(1'772'409'599'250);  // 2026-03-01 23:59:59.250 UTC
    set_log_clock(clock);
    write_log_line("before midnight");
    // 1500 ms after 23:59:59.250 is 00:00:00.750 on the next day, which would show up as a second
    // launch file if the name followed the date of the line.
    clock.advance(1500);
    write_log_line("after midnight");
  });
  const auto launches = launch_files(folder());
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches.front().filename(), "launch-20260301-235959-" + std::to_string(pid) + ".log");
  const auto lines = both_files(folder());
  const std::string prefix = " pid=" + std::to_string(pid) + " ";
  EXPECT_EQ(lines,
            (std::vector<std::string>{"2026-03-01 23:59:59.250" + prefix + "before midnight",
                                      "2026-03-02 00:00:00.750" + prefix + "after midnight"}));
}

TEST_F(LogFilesTest, LinesOfConcurrentThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // A long filler makes a line that was split or mixed with another thread's easy to recognise.
  const std::string filler(300, 'x');
  const pid_t pid = in_child([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &filler] {
        for (int i = 0; i < kLines; ++i) {
          write_log_line("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                         filler);
        }
      });
    }
    for (auto& thread : threads) thread.join();
  });
  // A single \d for the thread number is enough while kThreads is at most 10.
  const std::regex whole(backend_line(pid, R"(thread \d line \d+ x{300})"));
  const auto check = [&](const fs::path& file) {
    const auto lines = lines_of(file);
    // 8 threads with 200 lines make 1600; a lost line or an extra break changes the count even
    // where the remaining lines look whole.
    EXPECT_EQ(lines.size(), std::size_t{kThreads * kLines}) << file;
    // ASSERT_TRUE leaves only this lambda, so a broken line ends the check of one file and the
    // other is still examined.
    for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
  };
  check(folder() / "startup.log");
  ASSERT_EQ(launch_files(folder()).size(), 1u);
  check(launch_files(folder()).front());
}

TEST_F(LogFilesTest, WithoutLocalAppDataBothLogsUseTheXdgFolder) {
  // Not created beforehand, so the logs have to make the missing folders themselves.
  const fs::path xdg = root_.path() / "xdg";
  in_child(
      [] {
        write_log_line("to the xdg folder");
        install_qt_log_handler();
        qWarning("qt to the xdg folder");
      },
      std::nullopt, xdg);
  EXPECT_THAT(both_files(xdg / "Zembrik"), ::testing::ElementsAre(HasSubstr("to the xdg folder")));
  EXPECT_THAT(test::read_text_file(xdg / "Zembrik" / "qt.log"), HasSubstr("qt to the xdg folder"));
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(LogFilesTest, LogsBeingAFileLeavesTheLineInStartupLogOnly) {
  // A plain file occupies the name of the launch folder, so no launch file can be created below
  // it.
  fs::create_directories(folder());
  {
    std::FILE* file = std::fopen((folder() / "logs").c_str(), "w");
    std::fclose(file);
  }
  in_child([] { write_log_line("only in startup.log"); });
  EXPECT_THAT(lines_of(folder() / "startup.log"),
              ::testing::ElementsAre(HasSubstr("only in startup.log")));
  EXPECT_TRUE(fs::is_regular_file(folder() / "logs"));
  EXPECT_TRUE(test::read_text_file(folder() / "logs").empty());
}

TEST_F(LogFilesTest, QtMessagesGoToQtLogWithTheirLevelAndToStandardError) {
  in_child([] {
    install_qt_log_handler();
    qWarning("warning without context");
    const QMessageLogContext qml("qrc:/qt/qml/Zembrik/Spike/qml/Main.qml", 42, nullptr, nullptr);
    // The handler is called directly for the remaining levels, because qFatal would end the child
    // after the handler returned.
    qt_message_handler(QtDebugMsg, qml, "debug");
    qt_message_handler(QtInfoMsg, QMessageLogContext(), "info");
    qt_message_handler(QtCriticalMsg, QMessageLogContext(), "critical");
    qt_message_handler(QtFatalMsg, QMessageLogContext(), "fatal, not ended here");
  });
  const std::string stamp = R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} )";
  // In the order of the calls. These are patterns too, hence the escaped dot in the QML file name;
  // a context without a file is expected as "qt:0".
  const std::vector<std::string> expected = {
      "WARN qt:0 warning without context",
      "DEBUG qrc:/qt/qml/Zembrik/Spike/qml/Main\\.qml:42 debug",
      "INFO qt:0 info",
      "ERROR qt:0 critical",
      "FATAL qt:0 fatal, not ended here",
  };
  const auto lines = lines_of(folder() / "qt.log");
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(stamp + expected[i] + "$"))) << lines[i];
  }
  EXPECT_EQ(test::read_text_file(stderr_path()),
            "warning without context\ndebug\ninfo\ncritical\nfatal, not ended here\n");
  EXPECT_FALSE(fs::exists(folder() / "startup.log")) << "Qt messages stay out of the backend log";
}

TEST_F(LogFilesTest, AQtLogThatCannotBeOpenedStillEchoesToStandardError) {
  // A directory in place of the file makes opening it for writing fail whatever rights the user
  // running the tests has.
  fs::create_directories(folder() / "qt.log");
  in_child([] {
    install_qt_log_handler();
    qWarning("still echoed");
  });
  EXPECT_EQ(test::read_text_file(stderr_path()), "still echoed\n");
  EXPECT_TRUE(fs::is_directory(folder() / "qt.log"));
}

TEST_F(LogFilesTest, APanicIsLoggedWithItsLocationAndMessageAndNothingOnStandardError) {
  // Taken in the parent and captured by the child's body, so the expected text is built from the
  // same location that is logged.
  const auto here = std::source_location::current();
  in_child([&] {
    log_panic(here, "index out of range");
    log_panic(here, std::nullopt);
  });
  const std::string location = std::string(here.file_name()) + ":" + std::to_string(here.line()) +
                               ":" + std::to_string(here.column());
  const auto lines = both_files(folder());
  // The first call gives a location line and a message line; the second has no message and gives
  // the location line alone.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" panic: " + location));
  EXPECT_EQ(lines[1], "index out of range");
  EXPECT_THAT(lines[2], ::testing::EndsWith(" panic: " + location));
  EXPECT_TRUE(test::read_text_file(stderr_path()).empty());
}

TEST_F(LogFilesTest, TheNetworkLayersLinesReachTheBackendLogWithoutTheToken) {
  test::TestPki pki;
  // Empty until the fork is done, and declared out here so that its requests and port can still be
  // read after the child has exited.
  std::optional<test::ScriptedServer> server;
  in_child_started_after(
      [&] {
        server.emplace(test::Script{
            pki.loopback(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false});
        return server->url("127.0.0.1", "/v2/sync?cursor=query-secret");
      },
      [](const std::string& url) {
        // The sink is set in the child's memory only; the parent's network layer is unaffected.
        net::set_log_sink(backend_log_sink());
        net::HttpRequest request = test::get(url);
        request.set_bearer_token("token-secret-1");
        (void)test::send_once(test::kPatient, std::move(request));
        net::set_log_sink({});
      });
  // Confirms that the request really arrived, so the logged line describes a completed exchange.
  ASSERT_EQ(server->requests().size(), 1u);
  const auto lines = both_files(folder());
  ASSERT_EQ(lines.size(), 1u);
  // The path is logged but the query is cut off, which is why "cursor=query-secret" must be
  // missing below.
  EXPECT_THAT(lines[0], HasSubstr("GET https://127.0.0.1:" + std::to_string(server->port()) +
                                  "/v2/sync -> 200"));
  EXPECT_THAT(lines[0], Not(HasSubstr("token-secret-1")));
  EXPECT_THAT(lines[0], Not(HasSubstr("query-secret")));
}

}  // namespace
}  // namespace zb::backend
