#include "zb/delivery/blob_upload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "zb/base/base64.hpp"
#include "zb/delivery/transport_failure.hpp"
#include "zb/wire/wire.hpp"

namespace zb::delivery {
namespace {

bool is_retryable_status(unsigned status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

// The status of an attempt: the reply's, or the one whose head arrived before the exchange
// failed (its body then could not be read); none when no reply came at all.
std::optional<unsigned> attempt_status(const Result<net::HttpResponse>& response) {
  if (response) return response->status;
  const auto failure = net::http_failure(response.error());
  return failure ? failure->status : std::nullopt;
}

// A request that the client refused before connecting fails the same way every time.
bool refused_before_sending(const Error& error) {
  const auto failure = net::http_failure(error);
  return failure && failure->kind == net::HttpFailure::invalid_request;
}

}  // namespace

std::chrono::milliseconds blob_upload_backoff(int attempt) {
  const int doublings = std::clamp(attempt - 1, 0, 5);
  return std::min(std::chrono::milliseconds(500LL << doublings), std::chrono::milliseconds(10'000));
}

boost::asio::awaitable<Result<wire::UploadBlobResponse>> upload_blob(
    const net::ApiClient& client, const Uuid& conversation_id,
    std::span<const std::uint8_t> ciphertext, const Sleeper& sleep) {
  std::optional<Error> last_error;
  for (int attempt = 1; attempt <= kBlobUploadAttempts; ++attempt) {
    if (attempt > 1) co_await sleep(blob_upload_backoff(attempt - 1));
    auto request = net::authorized_request(client, net::HttpMethod::post, "/v1/blobs");
    wire::json_body_conversation_ciphertext(
        request, {conversation_id, base64_encode_public(ciphertext)});
    const std::string url = request.url();
    auto response = co_await client.http_client->send(std::move(request), kBlobUploadReplyLimit);
    const std::optional<unsigned> status = attempt_status(response);
    if (!status) {
      // No reply: a connection that failed or broke, TLS, a time-out.
      if (refused_before_sending(response.error())) co_return std::unexpected(response.error());
      last_error = std::move(response.error());
      continue;
    }
    if (*status >= 200 && *status <= 299) {
      if (!response) {
        co_return std::unexpected(
            std::move(response.error()).wrap(std::string(wire::kDecodeBlobUploadResponse)));
      }
      co_return wire::in_context(wire::read<wire::UploadBlobResponse>(response->body),
                                 wire::kDecodeBlobUploadResponse);
    }
    if (is_retryable_status(*status)) {
      last_error = Error(fmt::format("blob server returned HTTP {}", *status));
      continue;
    }
    if (*status >= 400 && *status <= 499) {
      co_return std::unexpected(http_status_error(net::HttpMethod::post, url, *status));
    }
    co_return fail(fmt::format("blob server answered HTTP {} without storing the blob", *status));
  }
  co_return std::unexpected(std::move(*last_error));
}

}  // namespace zb::delivery
