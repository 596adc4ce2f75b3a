#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "zb/base/error.hpp"

namespace zb::test {

// A TURN user name and password made the TURN REST way: "<unix expiry>:<name>" and
// base64(HMAC-SHA1(secret, user name)).
struct TurnCredential {
  std::string username;
  std::string password;
};
TurnCredential turn_rest_credential(std::string_view secret, std::string_view name,
                                    std::int64_t expiry_unix_s);

// coturn's turnserver as a child process on loopback (127.0.0.1, or ::1), never the system's
// service. Its configuration, with a random shared secret, is written with mode 0600 in a
// temporary folder, so that the secret is in no argument vector; its log stays in that folder.
// Starting waits until the server answers a STUN Binding request.
class CoturnProcess {
 public:
  static Result<std::unique_ptr<CoturnProcess>> start(bool ipv6 = false);
  // SIGTERM, up to 5 s for the exit, then SIGKILL.
  ~CoturnProcess();

  // "127.0.0.1:port" or "[::1]:port".
  std::string server_address() const;
  std::uint16_t port() const { return port_; }
  std::uint16_t min_relay_port() const { return min_port_; }
  std::uint16_t max_relay_port() const { return max_port_; }
  const std::string& realm() const { return realm_; }
  // A credential for `name` valid for an hour.
  TurnCredential credential(std::string_view name) const;
  // The shared secret, for the checks that it appears nowhere.
  const std::string& secret() const { return secret_; }
  std::string log() const;

  CoturnProcess(bool ipv6, std::uint16_t port, std::uint16_t min_port, std::string secret);

 private:
  Status wait_until_answering(std::chrono::milliseconds patience);

  TempDir folder_;
  const bool ipv6_;
  const std::uint16_t port_;
  const std::uint16_t min_port_;
  const std::uint16_t max_port_;
  const std::string secret_;
  const std::string realm_ = "zembrik.test";
  std::optional<ChildProcess> server_;
};

}  // namespace zb::test
