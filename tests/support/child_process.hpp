#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zb::test {

// A child process (posix_spawnp, no shell) with this process's environment plus `overrides`,
// where an empty value unsets; its standard output and error go to `output`, its input comes
// from `input`. A child still running when this goes is killed.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& overrides,
               std::filesystem::path output, const std::filesystem::path& input = "/dev/null");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running();
  // The exit status (128 + signal for a signal), or nothing when still running after `patience`.
  std::optional<int> wait_for(std::chrono::milliseconds patience);
  void terminate();
  std::string output() const;

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// An Xvfb server of its own on a display number that the server chose; an empty name when
// none started.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::filesystem::path& folder);
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::optional<ChildProcess> server_;
};

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace zb::test
