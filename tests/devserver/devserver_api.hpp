#pragma once

// Talking to a running devserver in tests: requests over the project's HTTPS client, the
// replies of the data set-up hooks, and devices that sign their own trust transitions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/devserver_process.hpp"
#include "zb/base/uuid.hpp"
#include "zb/device_trust/transition.hpp"
#include "zb/net/http.hpp"
#include "zb/wire/wire.hpp"

namespace zb::test {

struct ApiCall {
  net::HttpMethod method = net::HttpMethod::get;
  std::string path_and_query;
  std::optional<std::string> body;  // sent as application/json
  std::optional<std::string> bearer;
  std::vector<std::pair<std::string, std::string>> secret_headers;
};

Result<net::HttpResponse> call(const DevserverProcess& server, ApiCall api_call);
Result<net::HttpResponse> get(const DevserverProcess& server, std::string path_and_query,
                              std::optional<std::string> bearer = std::nullopt);
Result<net::HttpResponse> post(const DevserverProcess& server, std::string path_and_query,
                               std::string body, std::optional<std::string> bearer = std::nullopt);

// The reply of POST /test-hooks/sessions.
struct MintedSession {
  Uuid account_id;
  Uuid device_id;
  std::string access_token;
  std::string refresh_token;
  std::string access_expires_at;
  std::string refresh_expires_at;

  static constexpr auto wire() {
    using M = MintedSession;
    return wire::record<M>("MintedSession", wire::required("account_id", &M::account_id),
                           wire::required("device_id", &M::device_id),
                           wire::required("access_token", &M::access_token),
                           wire::required("refresh_token", &M::refresh_token),
                           wire::required("access_expires_at", &M::access_expires_at),
                           wire::required("refresh_expires_at", &M::refresh_expires_at));
  }
};

// The reply of POST /test-hooks/device-links.
struct SeededLink {
  Uuid link_id;
  Uuid account_id;
  Uuid issuer_device_id;
  std::string origin;
  std::string capability;
  std::string capability_hash;
  std::string origin_hash;
  std::string expires_at;
  std::int64_t expires_at_ms = 0;
  std::string link_code;

  static constexpr auto wire() {
    using S = SeededLink;
    return wire::record<S>("SeededLink", wire::required("link_id", &S::link_id),
                           wire::required("account_id", &S::account_id),
                           wire::required("issuer_device_id", &S::issuer_device_id),
                           wire::required("origin", &S::origin),
                           wire::required("capability", &S::capability),
                           wire::required("capability_hash", &S::capability_hash),
                           wire::required("origin_hash", &S::origin_hash),
                           wire::required("expires_at", &S::expires_at),
                           wire::required("expires_at_ms", &S::expires_at_ms),
                           wire::required("link_code", &S::link_code));
  }
};

// `query` is appended to the hook's path as it is ("?device_id=...").
Result<MintedSession> mint_session(const DevserverProcess& server, std::string_view query = "");
Result<std::string> create_invitation(const DevserverProcess& server);
Result<SeededLink> seed_link(const DevserverProcess& server, const Uuid& issuer_device_id,
                             std::string_view more_query = "");

// A device identity whose Ed25519 key pair comes from `seed`; its Olm key is any 32 bytes.
struct SigningDevice {
  Uuid device_id;
  device_trust::Key32 signing_key{};
  std::array<std::uint8_t, 64> secret_key{};
  device_trust::Key32 olm_key{};
};
SigningDevice signing_device(const Uuid& device_id, std::uint8_t seed);

// A genesis of `account_id` by `device`, signed by it; its idempotency key is 16 times the
// byte given.
device_trust::SignedTransition signed_genesis(const Uuid& account_id, const SigningDevice& device,
                                              std::uint8_t idempotency_byte = 0x5A);
// The body the client sends for it (write_trust_genesis_request).
std::string genesis_body(const device_trust::SignedTransition& genesis,
                         std::string name = "Test laptop", std::string platform = "linux");

// The current Unix time in milliseconds.
std::int64_t now_ms();

}  // namespace zb::test
