#pragma once

// What the two processes of the device-linking test share: the backend environment of one
// device, the statuses it shows written to a file as they come, and the messages the two
// processes pass each other through a folder.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/chat_backend.hpp"

namespace zb::test {

// The environment of one linking device: the devserver at `origin`, the file credential double
// on `credential_file` and the polkit presence gate on the system bus; the program's logs in the
// data folder.
void install_linking_device_environment(const std::string& origin,
                                        const std::filesystem::path& credential_file);

// Appends every status `backend` shows from now on to `path`, one line each, written through
// at once so that the other process reads them even after a crash.
void write_statuses_to(ChatBackend& backend, const std::filesystem::path& path);

// Everything in the log files (".log") under the data folder `local_app_data`.
std::string read_logs(const std::filesystem::path& local_app_data);

// Messages between the processes: each one is a file of the shared folder, written under a
// temporary name and renamed, so a reader sees a message whole or not at all. A side that gives
// up posts kFailed with its reason.
class Mailbox {
 public:
  static constexpr std::string_view kFailed = "failed";

  explicit Mailbox(std::filesystem::path folder) : folder_(std::move(folder)) {}

  void post(std::string_view name, std::string_view text) const;
  // Runs the event loop until message `name` (or kFailed) is there or `patience` has passed;
  // the message's text, or none.
  std::optional<std::string> wait_for(std::string_view name,
                                      std::chrono::milliseconds patience) const;
  // The other side's reason for giving up, empty when it did not.
  std::string failure() const;

 private:
  std::filesystem::path folder_;
};

}  // namespace zb::test
