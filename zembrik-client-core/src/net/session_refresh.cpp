#include "zb/net/session_refresh.hpp"

#include <utility>

#include "zb/device_trust/origin.hpp"
#include "zb/wire/wire.hpp"

namespace zb::net {
namespace {

namespace asio = boost::asio;

// The body of the refresh request. Written only.
struct RefreshRequest {
  std::string refresh_token;

  static constexpr auto wire() {
    return wire::record<RefreshRequest>(
        "RefreshRequest", wire::required("refresh_token", &RefreshRequest::refresh_token));
  }
};

bool is_error_status(unsigned status) {
  return status >= 400 && status <= 599;
}

// A send that failed after the response's status had arrived is judged by that status, as a
// response is: an error status is a rejection, any other one leaves a body that cannot be read.
// Without a status no response arrived.
Error failed_exchange(Error error) {
  const auto failure = http_failure(error);
  std::string_view phrase = kRefreshNoResponse;
  if (failure && failure->status) {
    phrase = is_error_status(*failure->status) ? kRefreshRejected : kRefreshReplyUnreadable;
  }
  return std::move(error).wrap(std::string(phrase));
}

}  // namespace

AsyncLock& session_refresh_lock() {
  static AsyncLock lock;
  return lock;
}

asio::awaitable<Result<wire::RefreshedSession>> request_session_refresh(std::string origin,
                                                                        std::string refresh_token) {
  if (!device_trust::check_canonical_origin(origin)) {
    co_return fail(std::string(kRefreshOriginNotCanonical));
  }
  if (refresh_token.empty() || refresh_token.size() > kMaxRefreshTokenBytes) {
    co_return fail(std::string(kRefreshTokenInvalidLength));
  }
  auto client = HttpClient::build(kSessionRefreshSettings);
  if (!client) co_return std::unexpected(std::move(client.error()));

  HttpRequest request(HttpMethod::post, origin + "/v2/sessions/refresh");
  wire::set_json_body(request, RefreshRequest{std::move(refresh_token)});
  auto response = co_await (*client)->send(std::move(request), kRefreshReplyLimit);
  if (!response) co_return std::unexpected(failed_exchange(std::move(response.error())));
  if (is_error_status(response->status)) {
    co_return fail(std::string(kRefreshRejected));
  }
  co_return wire::in_context(wire::read<wire::RefreshedSession>(response->body),
                             kRefreshReplyUnreadable);
}

asio::awaitable<Result<wire::StoredSession>> refresh_device_session(CredentialStore& store,
                                                                    std::string origin,
                                                                    wire::StoredSession session) {
  if (session.refresh_token.empty()) co_return fail(std::string(kSessionCannotBeRefreshed));
  const std::string refresh_token = std::move(session.refresh_token);

  const AsyncLock::Guard held = co_await session_refresh_lock().acquire();
  auto stored = load_stored_session(store);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // A different token means another refresh has stored its session since the caller read
  // its own; that one is current, and the caller's token may already be spent.
  if (stored->refresh_token != refresh_token) co_return std::move(*stored);

  auto refreshed = co_await request_session_refresh(std::move(origin), refresh_token);
  if (!refreshed) {
    co_return fail(std::string(kSessionRefreshFailed) + refreshed.error().outermost_phrase());
  }
  wire::StoredSession renewed = wire::session_after_refresh(*refreshed);
  if (auto saved = save_stored_session(store, renewed); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }
  co_return renewed;
}

}  // namespace zb::net
