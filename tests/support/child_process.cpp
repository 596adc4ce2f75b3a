/*
 * Runs helper programs for the tests: it builds the child's environment and arguments, spawns it
 * with its output going to a file, and polls for its end. The exit status is kept once the child
 * has been reaped, and running(), wait_for() and the destructor all go by that kept value. The
 * virtual display builds on this by starting Xvfb and reading the display number from the output
 * file.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
    // Splits at the first equals sign, so "A=b=c" becomes the name A with the value "b=c".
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
  // Pointers are taken only once `pairs` is complete, because growing the vector could move the
  // strings they point into.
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
  // File actions run in order, so this must follow the opening of standard output. Sharing one
  // descriptor keeps the two streams from overwriting each other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

// After the kill the child is still waited for, so that it doesn't stay behind as a zombie.
ChildProcess::~ChildProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait_for(5s);
  }
}

// started() must come first: waitpid with a pid of -1 would wait for any child.
bool ChildProcess::running() { return started() && !status_ && !wait_for(0ms); }

// The deadline is checked after waitpid, so even zero patience polls once. A child ended by signal
// 9 gives 137.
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

// Xvfb picks a free display number itself and writes it to its standard output once it takes
// connections: picking one here and waiting for its socket raced with other tests' servers and
// with a socket left behind by a killed one.
VirtualDisplay::VirtualDisplay(const fs::path& folder) {
  const fs::path output = folder / "xvfb.txt";
  server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen",
                                           "0", "1280x800x24"},
                  std::map<std::string, std::string>{}, output);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (server_->running() && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& line : lines_of(read_text_file(output))) {
      // Errors land in the same file, so only a line made up of digits is taken as the display
      // number.
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
        name_ = ":" + line;
        return;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  // Reached when Xvfb ended or stayed silent for 30 seconds; a server still running is killed
  // here.
  server_.reset();
}

// An empty line inside the text is kept, and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

}  // namespace zb::test
