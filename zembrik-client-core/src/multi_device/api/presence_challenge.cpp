/*
 * Asks the server for a user-presence challenge and accepts it only if its times fit the local
 * clock and its message is exactly 32 bytes. The reply's texts are parsed first, then the time
 * window is checked, and the message is decoded last.
 */
#include "zb/multi_device/api/presence_challenge.hpp"

#include "zb/base/saturating.hpp"
#include "zb/multi_device/binary_fields.hpp"
#include "zb/wire/datetime.hpp"

namespace zb::multi_device {

namespace {

constexpr EndpointPhrases kPresenceCall{"create user-presence challenge",
                                        "user-presence challenge rejected",
                                        "decode user-presence challenge"};
constexpr std::uint64_t kPresenceBodyLimit = 64 * 1024;

// Five minutes of clock difference are tolerated in either direction, while a challenge may live
// for two minutes at most.
constexpr std::int64_t kClockSkewMs = 300000;
constexpr std::int64_t kMaxLifetimeMs = 120000;

Result<std::int64_t> parse_unix_ms(std::string_view text, std::string_view phrase) {
  auto parsed = wire::parse_datetime(text, wire::DateTimeForm::strict);
  if (!parsed) return std::unexpected(std::move(parsed.error()).wrap(std::string(phrase)));
  return parsed->unix_ms();
}

}  // namespace

Status check_presence_challenge_window(std::int64_t issued_at_ms, std::int64_t expires_at_ms,
                                       std::int64_t now_ms) {
  // With now_ms at 1000000, the issue time may be at most 1300000 and the expiry must be above
  // 700000. Issued at 1000000, a challenge may expire at 1120000 but not at 1120001. The
  // saturating arithmetic keeps extreme times from overflowing and slipping through a comparison.
  const bool inside = issued_at_ms <= saturating_add(now_ms, kClockSkewMs) &&
                      issued_at_ms < expires_at_ms &&
                      saturating_sub(expires_at_ms, issued_at_ms) <= kMaxLifetimeMs &&
                      expires_at_ms > saturating_sub(now_ms, kClockSkewMs);
  if (!inside) return fail("user-presence challenge expiry is outside the accepted window");
  return {};
}

Result<AcceptedPresenceChallenge> accept_presence_challenge(const wire::PresenceChallenge& challenge,
                                                            std::int64_t now_ms) {
  auto expires_at_ms = parse_unix_ms(challenge.expires_at, "invalid user-presence expiry");
  if (!expires_at_ms) return std::unexpected(std::move(expires_at_ms.error()));
  auto issued_at_ms = parse_unix_ms(challenge.issued_at, "invalid user-presence issue time");
  if (!issued_at_ms) return std::unexpected(std::move(issued_at_ms.error()));
  if (auto inside = check_presence_challenge_window(*issued_at_ms, *expires_at_ms, now_ms); !inside) {
    return std::unexpected(std::move(inside.error()));
  }
  auto message = decode_binary32(challenge.message);
  if (!message) return std::unexpected(std::move(message.error()));
  return AcceptedPresenceChallenge{challenge.challenge_id, *message, *expires_at_ms};
}

boost::asio::awaitable<Result<AcceptedPresenceChallenge>> create_presence_challenge(
    const MultiDeviceClient& client, std::int64_t now_ms) {
  net::HttpRequest request =
      client_request(client, net::HttpMethod::post, "/v2/account/presence-challenge");
  // The endpoint takes no parameters from here, so the body is an empty JSON object.
  wire::set_written_json_body(request, [] { return std::string("{}"); });
  auto challenge = co_await call_endpoint<wire::PresenceChallenge>(
      client, std::move(request), kPresenceBodyLimit, kPresenceCall);
  if (!challenge) co_return std::unexpected(std::move(challenge.error()));
  // now_ms was taken by the caller before the request, so the round trip uses up part of the
  // tolerance for the issue time.
  co_return accept_presence_challenge(*challenge, now_ms);
}

}  // namespace zb::multi_device
