/*
 * Starts a Python script with pipes as its standard input and output and exchanges JSON values
 * with it, one per line. start spawns the child and hands the parent's two pipe ends to a
 * PythonPeer. send writes to one of them, and receive gathers bytes from the other in pending_
 * until a whole line is there. finish closes the input, which the script sees as end of file, and
 * then waits through reap, which keeps the exit status in status_. Failures of a running peer
 * carry what it has written to standard error.
 */
#include "support/python_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace zb::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A pipe whose ends are closed on exec, so that only the dup2 of the spawn passes one on.
bool open_pipe(std::array<int, 2>& ends) { return ::pipe2(ends.data(), O_CLOEXEC) == 0; }

}  // namespace

Result<std::unique_ptr<PythonPeer>> PythonPeer::start(const fs::path& script,
                                                      std::vector<std::string> args) {
  auto folder = std::make_unique<TempDir>();
  const fs::path errors = folder->path() / "stderr.txt";
  std::array<int, 2> to_child{-1, -1}, from_child{-1, -1};
  if (!open_pipe(to_child)) return fail("no pipe for the peer's input");
  if (!open_pipe(from_child)) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return fail("no pipe for the peer's output");
  }
  std::vector<std::string> argv{std::string(kSystemPython), "-u", script.string()};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  // These point into the strings of argv, so argv must stay unchanged until the spawn. The null
  // pointer at the end marks the end of the list for posix_spawn.
  std::vector<char*> pointers;
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // If the child also kept a copy of to_child[1], closing the parent's end would never give it end
  // of file on its input.
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  // The child has its own copies now. With from_child[1] still open here, a read would block
  // instead of reporting that the peer ended.
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  // posix_spawn returns the error number itself, so strerror gets that and not errno.
  if (spawned != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return fail(fmt::format("could not start {}: {}", kSystemPython, std::strerror(spawned)));
  }
  // A peer that has gone makes a write fail instead of ending the test program.
  ::signal(SIGPIPE, SIG_IGN);
  return std::make_unique<PythonPeer>(pid, to_child[1], from_child[0], std::move(folder));
}

PythonPeer::PythonPeer(pid_t pid, int input, int output, std::unique_ptr<TempDir> folder)
    : pid_(pid), input_(input), output_(output), folder_(std::move(folder)) {}

PythonPeer::~PythonPeer() {
  (void)finish(500ms);
  if (output_ >= 0) ::close(output_);
}

Status PythonPeer::send(const wire::Value& message) {
  if (input_ < 0) return std::unexpected(failure("the peer's input is closed"));
  const std::string line = wire::write_value(message) + "\n";
  std::size_t written = 0;
  // A pipe may take part of a long line, so the rest is written from where the last write stopped.
  while (written < line.size()) {
    const ssize_t n = ::write(input_, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(failure("the peer no longer reads"));
    written += static_cast<std::size_t>(n);
  }
  return Status{};
}

Result<wire::Value> PythonPeer::receive(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // One read can bring several lines; those left in pending_ are returned by later calls without
  // polling.
  while (pending_.find('\n') == std::string::npos) {
    // Rounded up and polled at least once, so a line already waiting is read even when the
    // limit is shorter than a millisecond or spent.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd watched{output_, POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (std::chrono::steady_clock::now() < deadline) continue;
      return std::unexpected(failure(fmt::format("no line within {} ms", limit.count())));
    }
    std::array<char, 4096> chunk{};
    const ssize_t n = ::read(output_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes mean end of file. An unfinished last line stays in pending_ and is not returned.
    if (n <= 0) return std::unexpected(failure("the peer ended"));
    pending_.append(chunk.data(), static_cast<std::size_t>(n));
  }
  const auto end = pending_.find('\n');
  const std::string line = pending_.substr(0, end);
  // The newline goes too: from "{}\n{" the line is "{}" and "{" stays for the next call.
  pending_.erase(0, end + 1);
  auto parsed = wire::parse_value(line);
  if (!parsed) {
    return std::unexpected(
        failure(fmt::format("a line that is no JSON ({}): {}", parsed.error().to_string(), line)));
  }
  return std::move(*parsed);
}

Result<wire::Value> PythonPeer::receive_type(std::string_view type,
                                             std::chrono::milliseconds limit) {
  // One deadline covers all messages, so skipped ones do not extend the limit. When it has passed,
  // receive gets 0 ms and still takes a line that is already waiting.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto message = receive(std::max(left, 0ms));
    if (!message || text_member(*message, "type") == type) return message;
  }
}

std::string PythonPeer::log() const { return read_text_file(folder_->path() / "stderr.txt"); }

std::optional<int> PythonPeer::finish(std::chrono::milliseconds patience) {
  if (input_ >= 0) {
    ::close(input_);
    input_ = -1;
  }
  // A script that reads to the end of its input can leave its loop and exit with its own status.
  // After a kill, the second reap collects the process so that it does not stay a zombie.
  if (auto status = reap(patience)) return status;
  ::kill(pid_, SIGKILL);
  (void)reap(5s);
  return std::nullopt;
}

// waitpid has no time limit, so it is polled every 10 ms, at least once. A status once collected
// is kept, because the pid may then belong to another process. Exit code 3 gives 3, and an end by
// SIGKILL gives 128 + 9 = 137.
std::optional<int> PythonPeer::reap(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!status_) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    } else if (std::chrono::steady_clock::now() >= deadline) {
      break;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  return status_;
}

Error PythonPeer::failure(std::string what) const {
  return Error(fmt::format("{}\n--- peer log ---\n{}", what, log()));
}

wire::Value json_object(std::vector<std::pair<std::string, wire::Value>> members) {
  wire::Value::Object object;
  for (auto& [key, value] : members) object[key] = std::move(value);
  return wire::Value(std::move(object));
}

// A missing member and one that is not a string both give the empty string.
std::string text_member(const wire::Value& value, std::string_view key) {
  const wire::Value* member = value.find(key);
  const std::string* text = member ? member->get_if<std::string>() : nullptr;
  return text ? *text : std::string();
}

}  // namespace zb::test
