/*
 * Issues random challenges to authenticated devices and later accepts each one once, against an
 * Ed25519 signature. `create_challenge` answers the HTTP route and stores a row in
 * `presence_challenges`; `use_presence_challenge` is called by other request code, finds that row
 * again by its id and marks it used. The table is all that the two share, so a challenge's owner,
 * bytes, expiry and use are judged from the stored row and not from what the client repeats.
 */
#include "presence_challenges.hpp"

#include <array>

#include "routes.hpp"
#include "sessions.hpp"
#include "zb/device_trust/ed25519.hpp"
#include "zb/wire/records/device_links.hpp"

namespace zb::devserver {
namespace {

// The client accepts at most 120 seconds; an approval may be sent again within them.
constexpr std::int64_t kChallengeLifetimeMs = 120 * 1000;

// A fresh 32-byte challenge that the caller's device signs to show that its user is present.
// It is kept for the requests that carry its signature.
Response create_challenge(ServerState& state, const Request& request) {
  auto caller = authenticate(state, request);
  if (!caller) return std::move(caller.error());
  // The body is the empty JSON object; members the server does not know are ignored.
  auto body = wire::parse_value(request.message.body());
  if (!body) return text_response(400, "unreadable request body: " + body.error().to_string());
  if (!body->is<wire::Value::Object>()) return text_response(400, "the body must be a JSON object");
  // The clock is read once, so the stored expiry and the one in the reply agree: issued at
  // 1000000, the challenge expires at 1120000 in both.
  const std::int64_t now = state.clock.now_ms();
  const Uuid challenge_id = Uuid::random(state.random);
  std::array<std::uint8_t, 32> message{};
  state.random.fill(message);
  // The row is written before the reply, so a device is not handed a challenge that failed to be
  // stored. `used_at_ms` is left out, as a value there marks a used challenge.
  if (auto stored = state.database.execute(
          "INSERT INTO presence_challenges (challenge_id, device_id, message, issued_at_ms, "
          "expires_at_ms) VALUES (?1, ?2, ?3, ?4, ?5);",
          challenge_id.to_string(), caller->device_id.to_string(), Blob{message}, now,
          now + kChallengeLifetimeMs);
      !stored) {
    return internal_error(stored.error());
  }
  // The message travels as base64url text, but the signature is checked over the 32 raw bytes.
  return json_response(
      200,
      wire::PresenceChallenge{challenge_id, base64_encode(message, Base64::url_unpadded),
                              format_timestamp(now), format_timestamp(now + kChallengeLifetimeMs)});
}

}  // namespace

Checked<void> use_presence_challenge(Database& db, const Uuid& device_id, const Uuid& challenge_id,
                                     device_trust::ByteView signature, std::int64_t now_ms) {
  // The join reads the signing key as it is now, not as it was at issue. If the device's row is
  // gone, no row comes back and the challenge counts as unknown.
  auto found = db.query(
      "SELECT presence_challenges.device_id, presence_challenges.message, "
      "presence_challenges.expires_at_ms, presence_challenges.used_at_ms, devices.signing_key "
      "FROM presence_challenges JOIN devices ON devices.device_id = presence_challenges.device_id "
      "WHERE presence_challenges.challenge_id = ?1;",
      challenge_id.to_string());
  if (!found) return internal_failure(found.error());
  auto row = found->step();
  if (!row) return internal_failure(row.error());
  if (!*row) return refuse(403, "unknown user-presence challenge");
  if (found->text(0) != device_id.to_string()) {
    return refuse(403, "the user-presence challenge was issued to another device");
  }
  // The expiry moment itself is already too late: with an expiry of 1120000, 1119999 passes and
  // 1120000 is refused.
  if (found->integer(2) <= now_ms) return refuse(403, "the user-presence challenge has expired");
  if (found->optional_integer(3)) return refuse(403, "the user-presence challenge was used before");
  const Bytes message = found->blob(1);
  const Bytes signing_key = found->blob(4);
  device_trust::Key32 key{};
  // The copy below writes as many bytes as the stored key has, so the size must match the fixed
  // array first.
  if (signing_key.size() != key.size()) {
    return refuse(403, "the device has no verified signing key");
  }
  std::copy(signing_key.begin(), signing_key.end(), key.begin());
  if (!device_trust::verify_ed25519(key, message, signature)) {
    return refuse(403, "the user-presence signature does not verify");
  }
  // Marking comes last, so a request with a wrong signature does not use up the challenge.
  if (auto used =
          db.execute("UPDATE presence_challenges SET used_at_ms = ?2 WHERE challenge_id = ?1;",
                     challenge_id.to_string(), now_ms);
      !used) {
    return internal_failure(used.error());
  }
  return {};
}

// The handler keeps a reference to `state`, which must outlive the requests served through the
// router.
void register_presence_challenge_routes(ServerState& state) {
  state.router.add(http::verb::post, "/v2/account/presence-challenge",
                   [&state](const Request& request) { return create_challenge(state, request); });
}

}  // namespace zb::devserver
