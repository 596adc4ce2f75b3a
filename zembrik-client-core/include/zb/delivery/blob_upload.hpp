#pragma once

// Storing one ciphertext on the server as a blob of a conversation: POST "/v1/blobs", retried
// with a fixed back-off while the server is unreachable or busy.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <span>

#include "zb/base/clock.hpp"
#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/net/api_client.hpp"
#include "zb/wire/records/delivery.hpp"

namespace zb::delivery {

inline constexpr int kBlobUploadAttempts = 8;
inline constexpr std::uint64_t kBlobUploadReplyLimit = 64 * 1024;

// The wait after failed attempt `attempt` (1-based): 500 ms doubled per attempt, at most 10 s.
std::chrono::milliseconds blob_upload_backoff(int attempt);

// Up to eight attempts. No reply at all (a connection that fails or breaks before the status
// line, TLS, a time-out) or a status 408, 429 or 5xx is retried after the back-off, the body of
// such a status unread; any other 4xx, a status outside 2xx/4xx/5xx, a request the client
// refuses to send and a 2xx whose body cannot be read or decoded end the call at once. The reply's values are not checked here: the caller compares
// `ciphertext_size` with what it sent. `ciphertext` must stay alive until the call ends.
boost::asio::awaitable<Result<wire::UploadBlobResponse>> upload_blob(
    const net::ApiClient& client, const Uuid& conversation_id,
    std::span<const std::uint8_t> ciphertext, const Sleeper& sleep = steady_sleep);

}  // namespace zb::delivery
