#pragma once

// The client record of the server's multi-device endpoints (account trust, device list,
// device links, presence challenges, the issuer's side of the link relay) and the one shape
// that every call on it follows: the bearer credential, a send, a status check and a strict
// read of the reply as its JSON record.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/multi_device/manual_link_code.hpp"
#include "zb/net/http.hpp"
#include "zb/store/local_store.hpp"
#include "zb/wire/wire.hpp"

namespace zb::multi_device {

// The time-outs of every multi-device request, the link relay's included: a server that
// accepts the connection and never answers fails the call instead of holding its task.
inline constexpr net::HttpClientSettings kMultiDeviceClientSettings{std::chrono::seconds(10),
                                                                    std::chrono::seconds(45)};

// Built for one task and dropped with it; nothing in it changes after construction.
struct MultiDeviceClient {
  store::LocalStore store;  // where the account's trust state is kept
  std::string origin;       // canonical, so without a trailing "/"
  std::string credential;   // bearer token of the device's session; may be empty
  std::shared_ptr<const net::HttpClient> http;
  Uuid device_id;
};

// Refuses an origin that is not canonical HTTPS ("multi-device server origin must be canonical
// HTTPS" over the origin rule's error); the credential and the device id are not examined.
Result<MultiDeviceClient> new_multi_device_client(
    store::LocalStore store, std::string_view origin, std::string credential, const Uuid& device_id,
    net::HttpClientSettings settings = kMultiDeviceClientSettings);

// The new device's client before it has consumed its link: the origin of its link code and no
// credential. The origin must be canonical HTTPS, as for every client.
Result<MultiDeviceClient> new_bootstrap_device_client(store::LocalStore store,
                                                      const ManualLinkCode& code,
                                                      const Uuid& device_id);
// The new device's client once the consume answered: the same origin with its new access token.
Result<MultiDeviceClient> new_link_device_client(store::LocalStore store, const ManualLinkCode& code,
                                                 std::string access_token, const Uuid& device_id);

// "Authorization: Bearer " followed by the credential exactly as stored, marked secret; no
// "Authorization" at all when the credential is empty.
net::HttpRequest attach_client_credential(net::HttpRequest request, const MultiDeviceClient& client);

// A request to the client's origin followed by `path_and_query`, carrying the credential.
net::HttpRequest client_request(const MultiDeviceClient& client, net::HttpMethod method,
                                std::string_view path_and_query);

// The three context phrases of one endpoint: no response, a status from 400 to 599, and a
// body that does not read as the endpoint's record.
struct EndpointPhrases {
  std::string_view send;
  std::string_view rejected;
  std::string_view decode;
};

// The error of a refused status; it names the status.
Error http_status_error(unsigned status);

// Every status outside 400..599 (1xx to 3xx included) is a success whose body must read as
// `Record`; an empty body (a 204) therefore fails under the decode phrase.
template <class Record>
Result<Record> read_endpoint_reply(Result<net::HttpResponse> response,
                                   const EndpointPhrases& phrases) {
  if (!response) return std::unexpected(std::move(response.error()).wrap(std::string(phrases.send)));
  if (response->status >= 400 && response->status <= 599) {
    return std::unexpected(http_status_error(response->status).wrap(std::string(phrases.rejected)));
  }
  return wire::in_context(wire::read<Record>(response->body), phrases.decode);
}

// Which statuses a call whose reply is never read counts as success.
enum class SuccessRule {
  not_refused,   // any status but 400 to 599 (a 204 included)
  only_success,  // 200 to 299 only
};

// The phrases of such a call: no response, and a status the rule refuses.
struct UnreadPhrases {
  std::string_view send;
  std::string_view rejected;
};

inline Status judge_unread_reply(const Result<net::HttpResponse>& response, SuccessRule rule,
                                 const UnreadPhrases& phrases) {
  if (!response) return std::unexpected(Error(response.error()).wrap(std::string(phrases.send)));
  const unsigned status = response->status;
  const bool accepted = rule == SuccessRule::only_success ? status >= 200 && status <= 299
                                                          : status < 400 || status > 599;
  if (!accepted) {
    return std::unexpected(http_status_error(status).wrap(std::string(phrases.rejected)));
  }
  return {};
}

// Sends `request` with `http` and judges the status alone; the body, at most `body_limit`
// bytes, is dropped unread.
inline boost::asio::awaitable<Status> call_endpoint_unread(const net::HttpClient& http,
                                                           net::HttpRequest request,
                                                           std::uint64_t body_limit,
                                                           SuccessRule rule, UnreadPhrases phrases) {
  auto response = co_await http.send(std::move(request), body_limit);
  co_return judge_unread_reply(response, rule, phrases);
}

// Sends `request` with the client's HTTP client, accepting a body of at most `body_limit`
// bytes, and reads the reply as above. `client` must outlive the awaited call.
template <class Record>
boost::asio::awaitable<Result<Record>> call_endpoint(const MultiDeviceClient& client,
                                                     net::HttpRequest request,
                                                     std::uint64_t body_limit,
                                                     EndpointPhrases phrases) {
  auto response = co_await client.http->send(std::move(request), body_limit);
  co_return read_endpoint_reply<Record>(std::move(response), phrases);
}

}  // namespace zb::multi_device
