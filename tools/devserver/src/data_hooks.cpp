// The test hooks that set up server data directly: invitations, sessions with chosen expiry
// times, expired tokens and device links. Registered only with --test-hooks. Their replies
// carry secrets for the test that asked; like every response, they are never logged.

#include <array>

#include "accounts.hpp"
#include "device_links.hpp"
#include "routes.hpp"
#include "secrets.hpp"
#include "sessions.hpp"
#include "zb/device_trust/link_objects.hpp"
#include "zb/multi_device/manual_link_code.hpp"

namespace zb::devserver {
namespace {

namespace dt = device_trust;

// An absent `invite_token` asks for a random one; create_invitation tells that apart from an empty
// string, which it refuses.
struct InvitationBody {
  std::optional<std::string> invite_token;

  static constexpr auto wire() {
    return wire::record<InvitationBody>(
        "InvitationBody",
        wire::optional("invite_token", &InvitationBody::invite_token, wire::Emit::omit_if_absent));
  }
};

struct InvitationReply {
  std::string invite_token;

  static constexpr auto wire() {
    return wire::record<InvitationReply>(
        "InvitationReply", wire::required("invite_token", &InvitationReply::invite_token));
  }
};

// mint_session fills this by position, and the last four members are all strings, so reordering
// them would swap values in the reply without a compile error.
struct MintedSession {
  Uuid account_id;
  Uuid device_id;
  std::string access_token;
  std::string refresh_token;
  std::string access_expires_at;
  std::string refresh_expires_at;

  static constexpr auto wire() {
    using M = MintedSession;
    return wire::record<M>("MintedSession", wire::required("account_id", &M::account_id),
                           wire::required("device_id", &M::device_id),
                           wire::required("access_token", &M::access_token),
                           wire::required("refresh_token", &M::refresh_token),
                           wire::required("access_expires_at", &M::access_expires_at),
                           wire::required("refresh_expires_at", &M::refresh_expires_at));
  }
};

struct ExpireBody {
  std::string token;

  static constexpr auto wire() {
    return wire::record<ExpireBody>("ExpireBody", wire::required("token", &ExpireBody::token));
  }
};

// Filled by position in seed_device_link, so the member order must match the initializer there.
// `expires_at` and `expires_at_ms` give the same instant as text and as a number.
struct SeededLink {
  Uuid link_id;
  Uuid account_id;
  Uuid issuer_device_id;
  std::string origin;
  std::string capability;  // the link code's 32-byte secret, base64url
  std::string capability_hash;
  std::string origin_hash;
  std::string expires_at;
  std::int64_t expires_at_ms = 0;
  std::string link_code;  // the manual link code that the target enters

  static constexpr auto wire() {
    using S = SeededLink;
    return wire::record<S>("SeededLink", wire::required("link_id", &S::link_id),
                           wire::required("account_id", &S::account_id),
                           wire::required("issuer_device_id", &S::issuer_device_id),
                           wire::required("origin", &S::origin),
                           wire::required("capability", &S::capability),
                           wire::required("capability_hash", &S::capability_hash),
                           wire::required("origin_hash", &S::origin_hash),
                           wire::required("expires_at", &S::expires_at),
                           wire::required("expires_at_ms", &S::expires_at_ms),
                           wire::required("link_code", &S::link_code));
  }
};

// Has three outcomes: an absent parameter gives an empty optional and leaves the default to the
// caller, a bad value gives the refusal from number_query, and otherwise the number is returned.
template <class Number>
Checked<std::optional<Number>> optional_number(const Request& request, std::string_view name) {
  if (!request.query.contains(name)) return std::nullopt;
  auto value = number_query<Number>(request, name);
  if (!value) return std::unexpected(std::move(value.error()));
  return *value;
}

Checked<std::optional<Uuid>> optional_uuid(const Request& request, std::string_view name) {
  const auto found = request.query.find(name);
  // Only a missing name counts as absent; a name with an empty value goes on to the parser.
  if (found == request.query.end()) return std::nullopt;
  auto id = Uuid::parse(found->second);
  if (!id) return refuse(400, fmt::format("`{}` is not a UUID", name));
  return *id;
}

// POST /test-hooks/invitations, body {} or {"invite_token": "..."}: an unused invitation with
// the text given, or a random one.
Response create_invitation(ServerState& state, const Request& request) {
  InvitationBody body;
  // An empty request body is accepted and means the same as {}.
  if (!request.message.body().empty()) {
    auto read = read_json_body<InvitationBody>(request);
    if (!read) return std::move(read.error());
    body = std::move(*read);
  }
  if (body.invite_token && body.invite_token->empty()) {
    return text_response(400, "`invite_token` is empty");
  }
  // value_or evaluates its argument first, so new_secret_token is called even when the request
  // supplies a token.
  const std::string token = body.invite_token.value_or(new_secret_token(state.random));
  auto added = add_invitation(state.database, token, state.clock.now_ms());
  if (!added) return internal_error(added.error());
  if (!*added) return text_response(409, "this invitation exists already");
  return json_response(200, InvitationReply{token});
}

// The device a minted session belongs to: the one named, a new one on the account named, or a
// new one on a new account.
Checked<std::pair<Uuid, Uuid>> session_device(ServerState& state, const Request& request) {
  // Must run inside the caller's transaction, since it may create an account and then a device,
  // and a later failure has to undo both. The pair holds the account id first and the device id
  // second.
  auto account_id = optional_uuid(request, "account_id");
  if (!account_id) return std::unexpected(std::move(account_id.error()));
  auto device_id = optional_uuid(request, "device_id");
  if (!device_id) return std::unexpected(std::move(device_id.error()));
  Database& db = state.database;
  const std::int64_t now = state.clock.now_ms();
  // A named device is used as it is and nothing is created. An `account_id` given with it serves
  // only as a cross-check, and `display_name` is ignored.
  if (*device_id) {
    auto device = find_device(db, **device_id);
    if (!device) return internal_failure(device.error());
    if (!*device) return refuse(404, "unknown device");
    if (*account_id && **account_id != (*device)->account_id) {
      return refuse(409, "the device belongs to another account");
    }
    return std::pair{(*device)->account_id, **device_id};
  }
  if (*account_id) {
    auto exists = account_exists(db, **account_id);
    if (!exists) return internal_failure(exists.error());
    if (!*exists) return refuse(404, "unknown account");
  } else {
    // Fills the empty optional in place, so that the code below can read **account_id whether the
    // account was named or has just been made.
    account_id->emplace(Uuid::random(state.random));
    const auto name = request.query.find("display_name");
    if (auto created = create_account(
            db, **account_id, name == request.query.end() ? "Test user" : name->second, now);
        !created) {
      return internal_failure(created.error());
    }
  }
  // The account exists by now on either path, which the device's foreign key needs.
  const Uuid new_device = Uuid::random(state.random);
  if (auto created = create_device(db, new_device, **account_id, std::nullopt, now); !created) {
    return internal_failure(created.error());
  }
  return std::pair{**account_id, new_device};
}

// POST /test-hooks/sessions?account_id=&device_id=&display_name=&access_expires_in_ms=
// &refresh_expires_in_ms=: a refreshable session; the lifetimes may be negative.
Response mint_session(ServerState& state, const Request& request) {
  // Both lifetimes are read before the transaction begins, so a malformed number is refused
  // without taking the database's write lock.
  auto access_ms = optional_number<std::int64_t>(request, "access_expires_in_ms");
  if (!access_ms) return std::move(access_ms.error());
  auto refresh_ms = optional_number<std::int64_t>(request, "refresh_expires_in_ms");
  if (!refresh_ms) return std::move(refresh_ms.error());
  // Covers the account, the device and the session together. Each early return below destroys the
  // transaction uncommitted, which rolls back, so a failed request leaves no stray account or
  // device.
  auto transaction = state.database.begin();
  if (!transaction) return internal_error(transaction.error());
  auto device = session_device(state, request);
  if (!device) return std::move(device.error());
  // A missing lifetime takes the normal default. No range is checked here, so a value such as
  // -1000 is passed on as it is.
  auto session = issue_session(
      state, device->second,
      {access_ms->value_or(kAccessLifetimeMs), refresh_ms->value_or(kRefreshLifetimeMs)});
  if (!session) return internal_error(session.error());
  // The commit comes before the reply, so the caller gets tokens only for a session that is
  // stored.
  if (auto committed = transaction->commit(); !committed) return internal_error(committed.error());
  // The refresh expiry is dereferenced without a test; this relies on issue_session setting it
  // when it is given a refresh lifetime, as it is above.
  return json_response(
      200, MintedSession{device->first, device->second, session->access_token,
                         session->refresh_token, format_timestamp(session->access_expires_at_ms),
                         format_timestamp(*session->refresh_expires_at_ms)});
}

// POST /test-hooks/sessions/expire, body {"token": "..."}: the access or refresh token with
// that text expires now.
Response expire_session_token(ServerState& state, const Request& request) {
  auto body = read_json_body<ExpireBody>(request);
  if (!body) return std::move(body.error());
  auto expired = expire_token(state, body->token);
  if (!expired) return internal_error(expired.error());
  // The switch has no default, so a compiler can warn when an enumerator is added. `none` leaves
  // the switch and reaches the 404 below.
  switch (*expired) {
    case ExpiredToken::access:
      return text_response(200, "access token expired");
    case ExpiredToken::refresh:
      return text_response(200, "refresh token expired");
    case ExpiredToken::none:
      break;
  }
  return text_response(404, "no session holds this token");
}

// POST /test-hooks/device-links?issuer_device_id=&expires_in_ms=: a pending link created by
// that device for this server's origin, with a fresh capability.
Response seed_device_link(ServerState& state, const Request& request) {
  // All input is checked before the capability is drawn or a row is written, so a refused request
  // leaves nothing behind.
  auto issuer_id = optional_uuid(request, "issuer_device_id");
  if (!issuer_id) return std::move(issuer_id.error());
  // optional_uuid lets a parameter be absent, but a link needs its issuer, so absence is refused
  // here.
  if (!*issuer_id) return text_response(400, "`issuer_device_id` is missing");
  auto lifetime = optional_number<std::int64_t>(request, "expires_in_ms");
  if (!lifetime) return std::move(lifetime.error());
  const std::int64_t lifetime_ms = lifetime->value_or(kMaxLinkLifetimeMs);
  // Both ends are allowed: 1 and kMaxLinkLifetimeMs pass, 0 and negative values do not, unlike the
  // lifetimes of minted sessions. The message below spells out the upper bound, so it has to
  // change together with the constant.
  if (lifetime_ms < 1 || lifetime_ms > kMaxLinkLifetimeMs) {
    return text_response(400, "`expires_in_ms` must be 1 to 120000");
  }
  auto issuer = find_device(state.database, **issuer_id);
  if (!issuer) return internal_error(issuer.error());
  if (!*issuer) return text_response(404, "unknown device");
  auto origin_hash = dt::origin_hash(state.origin);
  // The device trust library has an error type of its own, which to_error converts for the reply.
  if (!origin_hash) return internal_error(dt::to_error(origin_hash.error()));

  const std::int64_t now = state.clock.now_ms();
  dt::Secret32 capability;
  state.random.fill(capability.bytes);
  DeviceLinkRow link;
  link.link_id = Uuid::random(state.random);
  link.account_id = (*issuer)->account_id;
  link.issuer_device_id = **issuer_id;
  // The hash covers the account id and the link id besides the secret, so both fields must be set
  // before this line. The same capability under another link id has a different hash.
  link.capability_hash = dt::capability_hash(link.account_id, link.link_id, capability.view());
  link.origin_hash = *origin_hash;
  link.created_at_ms = now;
  // Creation and expiry come from one clock reading, so they differ by exactly the lifetime: a
  // link made at 1000000 with 5000 expires at 1005000.
  link.expires_at_ms = now + lifetime_ms;
  // The code is formatted before the row is stored, so a failure here leaves no link without a
  // code.
  auto code = multi_device::format_manual_link_code(state.origin, link.account_id, link.link_id,
                                                    capability);
  if (!code) return internal_error(code.error());
  if (auto created = create_device_link(state.database, link); !created) {
    return internal_error(created.error());
  }
  // The stored row holds only the capability's hash, so the test has to take the secret from this
  // reply.
  return json_response(
      200, SeededLink{link.link_id, link.account_id, link.issuer_device_id, state.origin,
                      base64_encode(capability.bytes, Base64::url_unpadded),
                      base64_encode(link.capability_hash, Base64::url_unpadded),
                      base64_encode(link.origin_hash, Base64::url_unpadded),
                      format_timestamp(link.expires_at_ms), link.expires_at_ms, *code});
}

}  // namespace

// The handlers capture `state` by reference, so it must stay alive and in place for as long as the
// router can call them.
void register_data_hooks(ServerState& state) {
  Router& router = state.router;
  router.add(http::verb::post, "/test-hooks/invitations",
             [&state](const Request& request) { return create_invitation(state, request); });
  router.add(http::verb::post, "/test-hooks/sessions",
             [&state](const Request& request) { return mint_session(state, request); });
  router.add(http::verb::post, "/test-hooks/sessions/expire",
             [&state](const Request& request) { return expire_session_token(state, request); });
  router.add(http::verb::post, "/test-hooks/device-links",
             [&state](const Request& request) { return seed_device_link(state, request); });
}

}  // namespace zb::devserver
