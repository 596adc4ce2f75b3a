/*
 * Runs the devserver binary as a child and keeps its process id, the read end of its standard
 * output and the path of its log. start() and restart() both go through spawn() and then
 * read_origin_line(), which blocks until the server has told its origin and CA. pid_ is -1 while
 * no child runs; stop(), kill() and restart() rely on that. Unclean exits are gathered on the way
 * and turned into test failures by the destructor, which also searches the log.
 */
#include "support/devserver_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/child_process.hpp"

extern char** environ;

namespace zb::test {
namespace {

constexpr auto kStartPatience = std::chrono::seconds(20);

}  // namespace

// log_path_ reads the member folder_, not the parameter, which has been moved from by then;
// folder_ must therefore stay declared before log_path_.
DevserverProcess::DevserverProcess(std::unique_ptr<TempDir> folder, std::filesystem::path data_dir)
    : folder_(std::move(folder)),
      data_dir_(std::move(data_dir)),
      log_path_(folder_->path() / "devserver.log") {}

Result<std::unique_ptr<DevserverProcess>> DevserverProcess::start(
    DevserverOptions options, std::vector<std::string> arguments) {
  auto folder = std::make_unique<TempDir>();
  // The default is worked out while `folder` still owns the folder, since the next statement moves
  // it away.
  const std::filesystem::path data_dir = options.data_dir.value_or(folder->path() / "data");
  auto process = std::make_unique<DevserverProcess>(std::move(folder), data_dir);
  process->test_hooks_ = options.test_hooks;
  process->turn_ = std::move(options.turn);
  process->arguments_ = std::move(arguments);
  // Port 0 leaves the choice of a free port to the system; the origin line then tells which one it
  // was.
  if (auto spawned = process->spawn("0"); !spawned) {
    return std::unexpected(std::move(spawned.error()));
  }
  // A child that never got ready is stopped first, so that the log wrapped into the error holds
  // its last words too.
  if (auto ready = process->read_origin_line(kStartPatience); !ready) {
    (void)process->stop();
    return std::unexpected(std::move(ready.error()).wrap(process->log()));
  }
  // Set only now because the CA path comes from the origin line; restart() leaves the variable as
  // it is.
  process->cert_file_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", process->ca_path_.string());
  return process;
}

Status DevserverProcess::restart() {
  if (pid_ >= 0) return fail("the devserver is still running");
  // A copy, because read_origin_line() overwrites origin_ and the old value is compared
  // afterwards.
  const std::string origin = origin_;
  // The port is what follows the last colon: "h:4433" gives "4433". Searching from the end skips
  // the colons of a scheme or an IPv6 host.
  if (auto spawned = spawn(origin.substr(origin.rfind(':') + 1)); !spawned) return spawned;
  if (auto ready = read_origin_line(kStartPatience); !ready) {
    (void)stop();
    return std::unexpected(std::move(ready.error()).wrap(log()));
  }
  if (origin_ != origin) return fail(fmt::format("the devserver came back at {}", origin_));
  return {};
}

// Builds the argument vector afresh from the stored options on each call, so a restart gets the
// same options as the first start. On success the caller has pid_ and stdout_fd_ set; on failure
// pid_ is -1.
Status DevserverProcess::spawn(std::string_view port) {
  std::vector<std::string> arguments = {ZB_DEVSERVER_PATH, "--port", std::string(port),
                                        "--data-dir", data_dir_.string()};
  if (test_hooks_) arguments.emplace_back("--test-hooks");
  if (turn_) {
    arguments.insert(arguments.end(),
                     {"--turn", turn_->address, "--turn-secret-file", turn_->secret_file.string()});
  }
  arguments.insert(arguments.end(), arguments_.begin(), arguments_.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `arguments`, which must not grow or change from here
  // until posix_spawn has returned.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on its standard
  // output does not carry the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  // Appending keeps the log of earlier runs, so sanitizer lines from before a restart are still
  // found at the end.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  const int spawned =
      ::posix_spawn(&pid_, ZB_DEVSERVER_PATH, &actions, nullptr, argv.data(), environ);
  // The parent's write end has to be closed as well, or read() would never see the end of the
  // stream when the child dies.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  stdout_fd_ = pipe_fds[0];
  if (spawned != 0) {
    // posix_spawn returns the error number itself, and after a failure the process id is
    // unspecified, so it goes back to "not running".
    pid_ = -1;
    return fail(fmt::format("posix_spawn {} failed with {}", ZB_DEVSERVER_PATH, spawned));
  }
  return {};
}

// Collects output until a whole line has come after `start`, then cuts origin and CA path out of
// it. One read may bring part of a line or more than a line, hence the search in the gathered
// text.
Status DevserverProcess::read_origin_line(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // A restart's line follows what the earlier run printed.
  const std::size_t start = output_.size();
  while (output_.find('\n', start) == std::string::npos) {
    // Counted down to one fixed deadline, so output that trickles in cannot stretch the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{stdout_fd_, POLLIN, 0};
    // The time left is tested first because a negative timeout would make poll() wait without
    // limit.
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      return fail("the devserver printed no origin line in time");
    }
    char chunk[512];
    const ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    if (n <= 0) return fail("the devserver ended before it printed its origin line");
    output_.append(chunk, static_cast<std::size_t>(n));
  }
  const std::string line = output_.substr(start, output_.find('\n', start) - start);
  const std::size_t ca_at = line.find(" ca=");
  // Both marks are checked before the cuts below, which count from ca_at.
  if (!line.starts_with("origin=") || ca_at == std::string::npos) {
    return fail(fmt::format("unexpected first line `{}`", line));
  }
  // In "origin=h:4433 ca=/d/ca.pem" ca_at is 13, so the origin is the 6 characters from 7, and the
  // path starts at 13 + 4 = 17.
  origin_ = line.substr(7, ca_at - 7);
  ca_path_ = line.substr(ca_at + 4);
  return {};
}

std::string DevserverProcess::log() const {
  return read_text_file(log_path_);
}

Result<int> DevserverProcess::stop(std::chrono::milliseconds patience) {
  if (pid_ < 0) return fail("the devserver is not running");
  // Cleared before the wait, so that on every way out the object counts as stopped and the
  // destructor signals no process id that has been reaped.
  const pid_t pid = std::exchange(pid_, -1);
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // Kept as well as returned, so the test fails even where the caller drops the result.
      unclean_stops_.emplace_back("the devserver did not stop after SIGTERM");
      return fail(unclean_stops_.back());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (stdout_fd_ >= 0) ::close(std::exchange(stdout_fd_, -1));
  // Death by a signal is mapped as shells do it: signal 11 gives 139, which cannot be taken for a
  // clean 0.
  const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (exit_status != 0) {
    unclean_stops_.push_back(fmt::format("the devserver stopped with status {}", exit_status));
  }
  return exit_status;
}

// Adds nothing to unclean_stops_, since here the violent end is what the test asked for.
Status DevserverProcess::kill() {
  if (pid_ < 0) return fail("the devserver is not running");
  const pid_t pid = std::exchange(pid_, -1);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (stdout_fd_ >= 0) ::close(std::exchange(stdout_fd_, -1));
  return {};
}

void DevserverProcess::report_child_faults() const {
  static constexpr std::string_view kSanitizerMarks[] = {"ERROR: AddressSanitizer",
                                                         "ERROR: LeakSanitizer",
                                                         "runtime error:",
                                                         "WARNING: ThreadSanitizer",
                                                         "SUMMARY: AddressSanitizer",
                                                         "SUMMARY: UndefinedBehaviorSanitizer"};
  std::string report;
  for (const std::string& line : lines_of(log())) {
    for (const std::string_view mark : kSanitizerMarks) {
      if (line.find(mark) == std::string::npos) continue;
      report += line + "\n";
      // A line that bears several marks is reported once.
      break;
    }
  }
  if (!report.empty()) ADD_FAILURE() << "sanitizer lines in the devserver's log:\n" << report;
  for (const std::string& stop : unclean_stops_) ADD_FAILURE() << stop << "\n" << log();
}

// The child is stopped before the log is searched, so that what it writes on exit, such as a leak
// report, is included. The members go after this body, so the folder with the log still exists
// here.
DevserverProcess::~DevserverProcess() {
  if (pid_ >= 0) (void)stop();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  report_child_faults();
}

}  // namespace zb::test
