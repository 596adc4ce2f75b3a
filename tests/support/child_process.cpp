#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"

extern char** environ;

namespace zb::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ChildProcess::ChildProcess(std::vector<std::string> argv,
                           const std::map<std::string, std::string>& overrides, fs::path output,
                           const fs::path& input)
    : output_(std::move(output)) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : overrides) {
    if (value.empty()) {
      environment.erase(name);
    } else {
      environment[name] = value;
    }
  }
  std::vector<std::string> pairs;
  for (const auto& [name, value] : environment) pairs.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& pair : pairs) envp.push_back(pair.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait_for(5s);
  }
}

bool ChildProcess::running() { return started() && !status_ && !wait_for(0ms); }

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!status_) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    } else if (std::chrono::steady_clock::now() >= deadline) {
      break;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  return status_;
}

void ChildProcess::terminate() { ::kill(pid_, SIGTERM); }

std::string ChildProcess::output() const { return read_text_file(output_); }

namespace {

// Whether an X server that is still running holds display `number`. The lock file holds the
// server's process id; one left by a server that was killed does not keep the number, since
// the next server removes it.
bool display_taken(int number) {
  const std::string lock = read_text_file("/tmp/.X" + std::to_string(number) + "-lock");
  if (lock.empty()) return false;
  pid_t holder = 0;
  std::istringstream(lock) >> holder;
  return holder <= 0 || ::kill(holder, 0) == 0 || errno == EPERM;
}

}  // namespace

VirtualDisplay::VirtualDisplay(const fs::path& folder) {
  for (int number = 90; number < 190; ++number) {
    if (display_taken(number)) continue;
    name_ = ":" + std::to_string(number);
    server_.emplace(std::vector<std::string>{"Xvfb", name_, "-nolisten", "tcp", "-screen", "0",
                                             "1280x800x24"},
                    std::map<std::string, std::string>{}, folder / "xvfb.txt");
    const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(number);
    for (int i = 0; i < 500 && !fs::exists(socket) && server_->running(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    if (fs::exists(socket)) return;
    server_.reset();
  }
  name_.clear();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

}  // namespace zb::test
