#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "zb/base/error.hpp"

namespace zb::test {

// A private session bus (dbus-daemon on a socket in a temporary folder, with no services it
// could start on demand) and, when asked for, gnome-keyring's Secret Service on it, unlocked
// with a throw-away password. HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR and
// DBUS_SESSION_BUS_ADDRESS point into the folder until the keyring is dropped.
class SessionKeyring {
 public:
  enum class Services { bus_only, secret_service };
  static Result<std::unique_ptr<SessionKeyring>> start(Services services);
  // Drops libsecret's connection, stops both programs and restores the environment.
  ~SessionKeyring();

  const std::string& bus_address() const { return bus_address_; }

  SessionKeyring(const SessionKeyring&) = delete;
  SessionKeyring& operator=(const SessionKeyring&) = delete;

 private:
  SessionKeyring() = default;
  Status start_bus();
  Status start_secret_service();

  TempDir folder_;
  std::vector<std::unique_ptr<ScopedEnv>> environment_;
  std::string bus_address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

}  // namespace zb::test
