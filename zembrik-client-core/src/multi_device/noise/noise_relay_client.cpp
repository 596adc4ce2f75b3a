/*
 * Carries the frames of a Noise device-link session over an HTTP relay, for the issuer as well as
 * the target. A public coroutine builds a send or poll request, passes it through exchange, and
 * read_relay_reply turns the outcome into the peer's frames or an error. A target works from its
 * link code, out of which the expected hashes and a new HTTP client are made; the other calls are
 * given client and hashes by the caller. Nothing is kept between calls, so the caller has to track
 * which sequence numbers it has sent and seen.
 */
#include "zb/multi_device/noise/noise_relay_client.hpp"

#include <fmt/format.h>

#include "zb/base/base64.hpp"
#include "zb/device_trust/link_objects.hpp"

namespace zb::multi_device {

namespace {

// Counts raw bytes. In unpadded base64 65,536 bytes become 87,382 characters, so twelve full
// frames take 1,048,584 characters, and the 2 MiB reply limit leaves room for the other fields.
constexpr std::size_t kMaxFrameSize = 65536;
// Outbound frames are numbered from 1 to this value. Zero is left free to mean "after nothing"
// when frames are read back.
constexpr std::uint16_t kMaxOutboundSequence = 12;
// A reply carries at most the twelve frames of the peer, each up to 87,382 base64 characters,
// plus the binding fields.
constexpr std::uint64_t kRelayBodyLimit = 2 * 1024 * 1024;

// The error texts of one operation, outermost phrase first in every error.
struct RelayTexts {
  // Used when the failure carries no HTTP status at all.
  std::string_view request_failed;
  // Used for a status from 400 to 599, whether or not the body arrived whole.
  std::string_view rejected;
  // Used when the status was no refusal but the body could not be read or parsed.
  std::string_view undecodable;
};

RelayTexts relay_texts(RelayOperation operation) {
  switch (operation) {
    case RelayOperation::send:
      return {"send Noise relay frame", "Noise relay frame rejected", "decode Noise relay response"};
    case RelayOperation::issuer_poll:
      return {"poll issuer Noise relay", "issuer Noise relay rejected", "decode issuer Noise relay"};
    case RelayOperation::target_poll:
      // Leaves the switch for the return below it, so that every path through the function ends in
      // a return.
      break;
  }
  return {"poll target Noise relay", "target Noise relay rejected", "decode target Noise relay"};
}

// The origin is pasted in unchanged, so it has to come without a trailing slash, or the path would
// start with two.
std::string relay_url(std::string_view origin, const Uuid& link_id) {
  return fmt::format("{}/v2/device-links/{}/noise", origin, link_id.to_string());
}

// The two credentials are independent and either may be absent. Target calls set only the
// capability, and issuer polls set only the bearer token.
void add_credential(net::HttpRequest& request, const RelayCredential& credential) {
  if (credential.capability) {
    request.set_secret_header("x-link-capability",
                              base64_encode(credential.capability->view(), Base64::url_unpadded));
  }
  if (credential.bearer_token) request.set_bearer_token(*credential.bearer_token);
}

// Sends one relay request and checks its reply.
boost::asio::awaitable<Result<RelayPeerFrames>> exchange(
    std::shared_ptr<const net::HttpClient> client, net::HttpRequest request,
    RelayOperation operation, RelayRole reader, std::uint16_t after_sequence,
    RelayExpectation expectation) {
  // The coroutine owns its arguments by value, so the client and the expectation stay alive in its
  // frame while the send is suspended.
  auto response = co_await client->send(std::move(request), kRelayBodyLimit);
  co_return read_relay_reply(operation, std::move(response), reader, after_sequence, expectation);
}

// What a target needs before its first request: the values that a reply must match, and the client
// to send with.
struct TargetBinding {
  RelayExpectation expectation;
  std::shared_ptr<const net::HttpClient> client;
};

Result<TargetBinding> target_binding(const ManualLinkCode& code, std::int64_t now_ms,
                                     net::HttpClientSettings settings) {
  // The origin is hashed first, so an origin that cannot be hashed ends the call before a client
  // is built.
  auto origin_hash = device_trust::origin_hash(code.origin);
  if (!origin_hash) return std::unexpected(device_trust::to_error(origin_hash.error()));
  auto client = net::HttpClient::build(settings);
  if (!client) return std::unexpected(client.error());
  // The inner braces fill RelayExpectation by position: capability hash, origin hash, then the
  // time. The capability hash also takes in the account and link ids, so it is tied to this one
  // link.
  return TargetBinding{
      {device_trust::capability_hash(code.account_id, code.link_id, code.capability.view()),
       *origin_hash, now_ms},
      std::move(*client)};
}

}  // namespace

// Judges a reply in a fixed order: transport failure, refusing status, undecodable body, and last
// the match with what the reader expects. The body of a refusal is not parsed.
Result<RelayPeerFrames> read_relay_reply(RelayOperation operation,
                                         Result<net::HttpResponse> response, RelayRole reader,
                                         std::uint16_t after_sequence,
                                         const RelayExpectation& expectation) {
  const RelayTexts texts = relay_texts(operation);
  // Other statuses, such as 204 or 302, are no refusal here and go on to the decoder, which then
  // decides by the body.
  const auto is_rejection = [](unsigned status) { return status >= 400 && status <= 599; };
  if (!response) {
    // A body that failed after its status had arrived is judged by that status: a refusal, or
    // a reply that could not be read.
    const auto failure = net::http_failure(response.error());
    // With no status the request itself failed. A 503 whose body broke off counts as rejected, and
    // a 200 whose body broke off as undecodable.
    const std::string_view phrase = !failure || !failure->status ? texts.request_failed
                                    : is_rejection(*failure->status) ? texts.rejected
                                                                      : texts.undecodable;
    return std::unexpected(std::move(response.error()).wrap(std::string(phrase)));
  }
  if (is_rejection(response->status)) {
    return std::unexpected(
        Error(fmt::format("HTTP status {}", response->status)).wrap(std::string(texts.rejected)));
  }
  auto reply = wire::in_context(wire::read<wire::NoiseRelayResponse>(response->body), texts.undecodable);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Reader and after_sequence must be the values the request was made with, because the frames are
  // checked against them. An error from this check is returned without one of the operation's
  // phrases.
  return check_relay_response(*reply, reader, after_sequence, expectation.capability_hash,
                              expectation.origin_hash, expectation.now_ms);
}

Result<net::HttpRequest> relay_send_request(std::string_view origin, const Uuid& link_id,
                                            RelayRole sender, std::uint16_t frame_sequence,
                                            std::span<const std::uint8_t> frame,
                                            const RelayCredential& credential) {
  // Sequences 0 and 13 are refused, as are an empty frame and one of 65,537 bytes. This happens
  // before a request exists, so nothing invalid is sent.
  if (frame_sequence < 1 || frame_sequence > kMaxOutboundSequence || frame.empty() ||
      frame.size() > kMaxFrameSize) {
    return fail("invalid outbound Noise relay frame");
  }
  net::HttpRequest request(net::HttpMethod::post, relay_url(origin, link_id));
  request.set_header("Content-Type", "application/json");
  // The braces fill the frame message by position: role text, sequence, encoded frame.
  request.set_body(wire::write_noise_relay_frame(
      {std::string(relay_role_text(sender)), frame_sequence, base64_encode(frame, Base64::url_unpadded)}));
  add_credential(request, credential);
  return request;
}

// Unlike the send request this cannot fail, as after_sequence is not range-checked. The credential
// goes into headers and stays out of the URL.
net::HttpRequest relay_poll_request(std::string_view origin, const Uuid& link_id,
                                    RelayRole receiver, std::uint16_t after_sequence,
                                    const RelayCredential& credential) {
  net::HttpRequest request(net::HttpMethod::get,
                           fmt::format("{}?receiver_role={}&after_sequence={}",
                                       relay_url(origin, link_id), relay_role_text(receiver),
                                       after_sequence));
  add_credential(request, credential);
  return request;
}

// Arguments are taken by value because the coroutine may still be suspended when the caller's own
// copies are gone. The sender of the frame is also the reader of the reply, so its role is used
// for both.
boost::asio::awaitable<Result<RelayPeerFrames>> send_noise_relay_frame(
    std::shared_ptr<const net::HttpClient> client, std::string origin, Uuid link_id,
    RelayRole sender, std::uint16_t frame_sequence, std::vector<std::uint8_t> frame,
    RelayCredential credential, RelayExpectation expectation) {
  auto request = relay_send_request(origin, link_id, sender, frame_sequence, frame, credential);
  if (!request) co_return std::unexpected(std::move(request.error()));
  // A send's reply lists the peer's frames from number 1 on.
  co_return co_await exchange(std::move(client), std::move(*request), RelayOperation::send, sender, 0,
                              expectation);
}

// The issuer passes in ready-made hashes, since it has no link code here to derive them from.
boost::asio::awaitable<Result<RelayPeerFrames>> poll_issuer_relay(
    std::shared_ptr<const net::HttpClient> client, std::string origin, std::string bearer_token,
    Uuid link_id, std::uint16_t after_sequence, device_trust::Digest32 capability_hash,
    device_trust::Digest32 origin_hash, std::int64_t now_ms) {
  RelayCredential credential{std::nullopt, std::move(bearer_token)};
  net::HttpRequest request =
      relay_poll_request(origin, link_id, RelayRole::issuer, after_sequence, credential);
  // Named, not braced in the call: g++ 12 mishandles braced temporaries in a co_await's arguments.
  const RelayExpectation expectation{capability_hash, origin_hash, now_ms};
  co_return co_await exchange(std::move(client), std::move(request), RelayOperation::issuer_poll,
                              RelayRole::issuer, after_sequence, expectation);
}

// Sends as the target. The link code supplies origin, link id, capability and expected hashes, so
// only the frame, its number and the time come from the caller.
boost::asio::awaitable<Result<RelayPeerFrames>> send_target_relay_frame(
    ManualLinkCode link_code, std::uint16_t frame_sequence, std::vector<std::uint8_t> frame,
    std::int64_t now_ms, net::HttpClientSettings settings) {
  auto binding = target_binding(link_code, now_ms, settings);
  if (!binding) co_return std::unexpected(std::move(binding.error()));
  // Named, not braced in the call: g++ 12 mishandles braced temporaries in a co_await's arguments.
  RelayCredential credential{link_code.capability, std::nullopt};
  // Moving the client out leaves the expectation in the same binding intact, so both can be used
  // in one call.
  co_return co_await send_noise_relay_frame(
      std::move(binding->client), link_code.origin, link_code.link_id, RelayRole::target,
      frame_sequence, std::move(frame), std::move(credential), binding->expectation);
}

boost::asio::awaitable<Result<RelayPeerFrames>> poll_target_relay(
    ManualLinkCode link_code, std::uint16_t after_sequence, std::int64_t now_ms,
    net::HttpClientSettings settings) {
  auto binding = target_binding(link_code, now_ms, settings);
  if (!binding) co_return std::unexpected(std::move(binding.error()));
  net::HttpRequest request = relay_poll_request(link_code.origin, link_code.link_id,
                                                RelayRole::target, after_sequence,
                                                {link_code.capability, std::nullopt});
  // Role and after_sequence repeat those in the request above; if they differed, the reply would
  // be checked against a question that was not asked.
  co_return co_await exchange(std::move(binding->client), std::move(request), RelayOperation::target_poll,
                              RelayRole::target, after_sequence, binding->expectation);
}

}  // namespace zb::multi_device
