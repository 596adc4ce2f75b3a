/*
 * Issues, checks, rotates and expires the login tokens of devices. The plain text of a token
 * leaves in the result of the call that makes it, while the sessions table gets its secret_hash,
 * so lookups hash the presented text and compare hashes. A token is good while its stored expiry
 * is greater than the clock's current milliseconds. issue_session creates the row that
 * authenticate later joins with its device, refresh replaces both tokens in that same row, and
 * expire_token moves one expiry into the past.
 */
#include "sessions.hpp"

#include "accounts.hpp"
#include "routes.hpp"
#include "secrets.hpp"
#include "zb/wire/records/session.hpp"

namespace zb::devserver {
namespace {

// The trailing space belongs to the prefix, so what follows it is the token itself. The comparison
// is case-sensitive.
constexpr std::string_view kBearerPrefix = "Bearer ";

// The body of POST /v2/sessions/refresh.
struct RefreshRequest {
  std::string refresh_token;

  static constexpr auto wire() {
    return wire::record<RefreshRequest>(
        "RefreshRequest", wire::required("refresh_token", &RefreshRequest::refresh_token));
  }
};

// Needs no bearer token: the refresh token in the body identifies the session, so this works after
// the access token has expired.
Response refresh(ServerState& state, const Request& request) {
  auto body = read_json_body<RefreshRequest>(request);
  if (!body) return std::move(body.error());
  const std::int64_t now = state.clock.now_ms();
  const Bytes hash = secret_hash(body->refresh_token);
  // A NULL refresh_hash never equals a value in SQL, so a session without a refresh token cannot
  // be found here.
  auto found = state.database.query(
      "SELECT session_id FROM sessions WHERE refresh_hash = ?1 AND refresh_expires_at_ms > ?2;",
      Blob{hash}, now);
  if (!found) return internal_error(found.error());
  auto row = found->step();
  // Two outcomes are kept apart: an error is a failed database step, while a false value means
  // that no row matched and the client gets a 401.
  if (!row) return internal_error(row.error());
  if (!*row) return text_response(401, "unknown or expired refresh token");
  const std::int64_t session_id = found->integer(0);

  // The session rotates: both tokens are replaced, so the old refresh token is spent.
  const IssuedSession next{new_secret_token(state.random), now + kAccessLifetimeMs,
                           new_secret_token(state.random), now + kRefreshLifetimeMs};
  // Both expiries count from the same now: at 1,000,000 ms the access token ends at 1,900,000 and
  // the refresh token at 2,593,000,000. One UPDATE sets all four columns, so the hashes and
  // expiries change together, and the new tokens are answered only once it has succeeded.
  if (auto rotated = state.database.execute(
          "UPDATE sessions SET access_hash = ?2, access_expires_at_ms = ?3, refresh_hash = ?4, "
          "refresh_expires_at_ms = ?5 WHERE session_id = ?1;",
          session_id, Blob{secret_hash(next.access_token)}, next.access_expires_at_ms,
          Blob{secret_hash(next.refresh_token)}, next.refresh_expires_at_ms);
      !rotated) {
    return internal_error(rotated.error());
  }
  return json_response(200, wire::RefreshedSession{next.access_token, next.refresh_token,
                                                   format_timestamp(next.access_expires_at_ms),
                                                   format_timestamp(*next.refresh_expires_at_ms)});
}

}  // namespace

// The device needs a row in devices, because authenticate joins on it and finds no session
// otherwise. The caller must pass the tokens on from the result, as they cannot be read back from
// their hashes.
Result<IssuedSession> issue_session(ServerState& state, const Uuid& device_id,
                                    const SessionLifetimes& lifetimes) {
  const std::int64_t now = state.clock.now_ms();
  // The two empty fields stand for no refresh token and stay that way unless lifetimes.refresh_ms
  // is set.
  IssuedSession session{new_secret_token(state.random), now + lifetimes.access_ms, {}, {}};
  std::optional<Bytes> refresh_hash;
  if (lifetimes.refresh_ms) {
    session.refresh_token = new_secret_token(state.random);
    session.refresh_expires_at_ms = now + *lifetimes.refresh_ms;
    refresh_hash = secret_hash(session.refresh_token);
  }
  // Stays empty for a session without a refresh token, so the statement receives no value instead
  // of a blob that a lookup could match.
  std::optional<Blob> refresh_blob;
  if (refresh_hash) refresh_blob = Blob{*refresh_hash};
  if (auto stored = state.database.execute(
          "INSERT INTO sessions (device_id, access_hash, access_expires_at_ms, refresh_hash, "
          "refresh_expires_at_ms) VALUES (?1, ?2, ?3, ?4, ?5);",
          device_id.to_string(), Blob{secret_hash(session.access_token)},
          session.access_expires_at_ms, refresh_blob, session.refresh_expires_at_ms);
      !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return session;
}

// The checks run from the header to the database, and the device is marked as seen only after the
// token has been accepted. A handler returns the carried refusal as its response.
Checked<Caller> authenticate(ServerState& state, const Request& request) {
  const auto header = request.message.find(http::field::authorization);
  if (header == request.message.end()) return refuse(401, "missing bearer token");
  const std::string_view value = header->value();
  if (!value.starts_with(kBearerPrefix)) return refuse(401, "missing bearer token");
  const std::int64_t now = state.clock.now_ms();
  // A revoked device yields no row and so gets the same 401 as an unknown token. The expiry
  // comparison is strict: a token that expires at 5000 is already refused when now is 5000.
  auto found = state.database.query(
      "SELECT devices.account_id, devices.device_id FROM sessions "
      "JOIN devices ON devices.device_id = sessions.device_id "
      "WHERE sessions.access_hash = ?1 AND sessions.access_expires_at_ms > ?2 "
      "AND devices.state != 'revoked';",
      Blob{secret_hash(value.substr(kBearerPrefix.size()))}, now);
  if (!found) return internal_failure(found.error());
  auto row = found->step();
  if (!row) return internal_failure(row.error());
  if (!*row) return refuse(401, "unknown or expired access token");
  auto account_id = Uuid::parse(found->text(0));
  auto device_id = Uuid::parse(found->text(1));
  // The token was accepted at this point, so ids that do not parse are reported as a server
  // failure and not as a 401.
  if (!account_id || !device_id) return internal_failure(Error("a stored session does not read"));
  if (auto seen = touch_device(state.database, *device_id, now); !seen) {
    return internal_failure(seen.error());
  }
  return Caller{*account_id, *device_id};
}

// The text does not tell which kind of token it is, so it is tried as an access token first and
// then as a refresh token. Only the matching expiry moves; the session's other token keeps its
// own.
Result<ExpiredToken> expire_token(ServerState& state, std::string_view token) {
  const Bytes hash = secret_hash(token);
  // One millisecond back is enough, since a token is valid only while its expiry is greater than
  // now: at 5000 the stored 4999 fails at once.
  const std::int64_t past = state.clock.now_ms() - 1;
  if (auto expired = state.database.execute(
          "UPDATE sessions SET access_expires_at_ms = ?2 WHERE access_hash = ?1;", Blob{hash},
          past);
      !expired) {
    return std::unexpected(std::move(expired.error()));
  }
  // The count belongs to the latest statement, so it must be read before another one runs.
  if (state.database.changes() > 0) return ExpiredToken::access;
  if (auto expired = state.database.execute(
          "UPDATE sessions SET refresh_expires_at_ms = ?2 WHERE refresh_hash = ?1;", Blob{hash},
          past);
      !expired) {
    return std::unexpected(std::move(expired.error()));
  }
  return state.database.changes() > 0 ? ExpiredToken::refresh : ExpiredToken::none;
}

// The handler keeps a reference to state, so state must stay at the same address for as long as
// the router can call it.
void register_session_routes(ServerState& state) {
  state.router.add(http::verb::post, "/v2/sessions/refresh",
                   [&state](const Request& request) { return refresh(state, request); });
}

}  // namespace zb::devserver
