#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/base/async/async_lock.hpp"
#include "zb/net/credential_store.hpp"
#include "zb/net/http.hpp"
#include "zb/wire/records/session.hpp"

namespace zb::net {

// The whole exchange with the server is bounded; connecting has no bound of its own.
inline constexpr HttpClientSettings kSessionRefreshSettings{std::nullopt, std::chrono::seconds(10)};
// The reply holds two tokens and two times; anything near this size is not a reply.
inline constexpr std::uint64_t kRefreshReplyLimit = 64 * 1024;
inline constexpr std::size_t kMaxRefreshTokenBytes = 4096;

inline constexpr std::string_view kSessionCannotBeRefreshed =
    "Session expired and cannot be refreshed";
inline constexpr std::string_view kSessionRefreshFailed = "Session refresh failed: ";
// The failure messages of the network step.
inline constexpr std::string_view kRefreshOriginNotCanonical =
    "session server origin must be canonical HTTPS";
inline constexpr std::string_view kRefreshTokenInvalidLength = "refresh token has invalid length";
inline constexpr std::string_view kRefreshNoResponse = "refresh device session";
inline constexpr std::string_view kRefreshRejected = "device session refresh rejected";
inline constexpr std::string_view kRefreshReplyUnreadable = wire::kDecodeRefreshedSession;

// The one lock under which the refreshes of the whole process take turns.
AsyncLock& session_refresh_lock();

// The network step: POST origin + "/v2/sessions/refresh" with {"refresh_token": ...} and no
// bearer token. The error's outermost message is one of the step's texts above, with the
// transport's or the JSON reader's failure beneath it where there is one.
boost::asio::awaitable<Result<wire::RefreshedSession>> request_session_refresh(
    std::string origin, std::string refresh_token);

// Trades the session's refresh token for a new session and stores it, under
// session_refresh_lock. When the stored session no longer holds the caller's refresh token,
// another refresh has already replaced it: the stored session is returned without a request.
// Failures are the user-facing texts (the error's only message): kSessionCannotBeRefreshed,
// the credential store's texts, or kSessionRefreshFailed followed by the network step's
// message. `store` must outlive the call; the origin is the backend's server origin.
boost::asio::awaitable<Result<wire::StoredSession>> refresh_device_session(
    CredentialStore& store, std::string origin, wire::StoredSession session);

}  // namespace zb::net
