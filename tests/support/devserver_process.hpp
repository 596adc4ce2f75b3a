#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "zb/base/error.hpp"

namespace zb::test {

struct DevserverOptions {
  bool test_hooks = false;
  // A data folder to use (for a restart on the same data); none: a fresh temporary folder.
  std::optional<std::filesystem::path> data_dir;
  // The coturn of a test, whose credentials GET /v1/calls/ice-config hands out: its address
  // ("127.0.0.1:port" or "[::1]:port") and a file holding its shared secret.
  struct Turn {
    std::string address;
    std::filesystem::path secret_file;
  };
  std::optional<Turn> turn = std::nullopt;
};

// zembrik-devserver as a child process (posix_spawn with an argument vector, no shell) on a
// random port. Starting waits for its "origin=... ca=..." line and points SSL_CERT_FILE at its
// CA for the rest of the test; its standard error goes to a log file in the temporary folder.
// The log is kept until this object goes: then every sanitizer line in it, and every stop
// whose exit status was not 0, fails the running test.
class DevserverProcess {
 public:
  // `arguments` are more command-line arguments, such as "--max-connections" and its value.
  static Result<std::unique_ptr<DevserverProcess>> start(DevserverOptions options = {},
                                                         std::vector<std::string> arguments = {});
  // Stops the server if it still runs, reports the faults of the child (see above), restores
  // SSL_CERT_FILE and removes the folder.
  ~DevserverProcess();

  const std::string& origin() const { return origin_; }
  const std::filesystem::path& ca_path() const { return ca_path_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  pid_t pid() const { return pid_; }
  // Everything the server wrote to standard output and standard error so far.
  std::string output() const { return output_; }
  std::string log() const;
  const std::filesystem::path& log_path() const { return log_path_; }

  // Sends SIGTERM and waits for the exit. Returns the exit status (0: a clean stop); a server
  // still running after `patience` is killed and reported as an error.
  Result<int> stop(std::chrono::milliseconds patience = std::chrono::seconds(10));
  // Kills the server with SIGKILL, as a crash or a power cut would end it, and waits for it.
  Status kill();
  // Starts a stopped server again on the same port and data folder, so that its origin, its
  // CA and everything it stored stay as they were.
  Status restart();

  DevserverProcess(std::unique_ptr<TempDir> folder, std::filesystem::path data_dir);

 private:
  std::unique_ptr<TempDir> folder_;
  std::filesystem::path data_dir_;
  std::filesystem::path log_path_;
  std::vector<std::string> arguments_;
  std::vector<std::string> unclean_stops_;
  std::string origin_;
  std::filesystem::path ca_path_;
  std::string output_;
  pid_t pid_ = -1;
  bool test_hooks_ = false;
  std::optional<DevserverOptions::Turn> turn_;
  int stdout_fd_ = -1;
  std::unique_ptr<ScopedEnv> cert_file_;

  Status spawn(std::string_view port);
  Status read_origin_line(std::chrono::milliseconds patience);
  void report_child_faults() const;
};

}  // namespace zb::test
