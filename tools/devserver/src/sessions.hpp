#pragma once

// Login sessions of devices: issuing access and refresh tokens, bearer authentication, refresh
// with rotation, and expiry. Only the tokens' hashes are stored.

#include <cstdint>
#include <optional>
#include <string>

#include "endpoint_support.hpp"
#include "server_state.hpp"
#include "zb/base/uuid.hpp"

namespace zb::devserver {

// Access tokens of refreshable sessions live well beyond the 30 seconds before expiry at which
// the client refreshes; an activation's token lives long, as it cannot be refreshed.
inline constexpr std::int64_t kAccessLifetimeMs = 15 * 60 * 1000;
inline constexpr std::int64_t kRefreshLifetimeMs = 30LL * 24 * 60 * 60 * 1000;
inline constexpr std::int64_t kActivationAccessLifetimeMs = 365LL * 24 * 60 * 60 * 1000;

struct SessionLifetimes {
  std::int64_t access_ms = kAccessLifetimeMs;
  // None: the session has no refresh token.
  std::optional<std::int64_t> refresh_ms = kRefreshLifetimeMs;
};

struct IssuedSession {
  std::string access_token;
  std::int64_t access_expires_at_ms = 0;
  std::string refresh_token;  // empty without one
  std::optional<std::int64_t> refresh_expires_at_ms;
};

Result<IssuedSession> issue_session(ServerState& state, const Uuid& device_id,
                                    const SessionLifetimes& lifetimes);

// The device behind a request's bearer token.
struct Caller {
  Uuid account_id;
  Uuid device_id;
};

// "Authorization: Bearer <access token>" of an unexpired session; the device counts as seen.
// 401 when the header is missing or the token unknown or expired.
Checked<Caller> authenticate(ServerState& state, const Request& request);

enum class ExpiredToken { none, access, refresh };
// Sets the expiry of the session token with this text to the past.
Result<ExpiredToken> expire_token(ServerState& state, std::string_view token);

// POST /v2/sessions/refresh.
void register_session_routes(ServerState& state);

}  // namespace zb::devserver
