#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"
#include "zb/base/error.hpp"
#include "zb/wire/value.hpp"

namespace zb::test {

// The system's interpreter, which Debian's Python packages belong to (not one found on PATH).
inline constexpr std::string_view kSystemPython = "/usr/bin/python3";

// An independent peer program for interoperability tests: `python3 <script> <args...>` started
// by posix_spawn with an argument vector (no shell), spoken to in JSON lines over its standard
// input and output. Its standard error is kept in a file of its own for failure output. Every
// wait for a line is bounded, so that a peer that says nothing fails the test with its log
// instead of hanging it; a peer still running when this goes is killed.
class PythonPeer {
 public:
  static Result<std::unique_ptr<PythonPeer>> start(const std::filesystem::path& script,
                                                   std::vector<std::string> args = {});
  ~PythonPeer();
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  // Writes `message` as one line.
  Status send(const wire::Value& message);
  // The next line, parsed; fails (with the peer's log) when none comes within `limit`, when the
  // peer ends, or when the line is no JSON.
  Result<wire::Value> receive(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next message whose "type" is `type`, skipping others; failures as for receive.
  Result<wire::Value> receive_type(std::string_view type,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }
  // What the peer wrote to its standard error so far.
  std::string log() const;
  // Closes its standard input and gives it `patience` to end by itself; its exit status, or
  // nothing when it had to be killed.
  std::optional<int> finish(std::chrono::milliseconds patience = std::chrono::seconds(2));

  PythonPeer(pid_t pid, int input, int output, std::unique_ptr<TempDir> folder);

 private:
  std::optional<int> reap(std::chrono::milliseconds patience);
  Error failure(std::string what) const;

  pid_t pid_;
  int input_;
  int output_;
  std::unique_ptr<TempDir> folder_;
  std::string pending_;  // bytes read after the last whole line
  std::optional<int> status_;
};

// A JSON object of string members, the usual shape of a message to a peer.
wire::Value json_object(std::vector<std::pair<std::string, wire::Value>> members);
// The string member `key` of an object, or empty.
std::string text_member(const wire::Value& value, std::string_view key);

}  // namespace zb::test
