/*
 * Keeps device links in the `device_links` table and serves the routes that create, show and
 * cancel them. Both finders select the same columns and turn a row into a DeviceLinkRow through
 * one reader, so a stored value that does not parse surfaces as an error instead of a half-filled
 * link. Expiry is not written to the table here: it is worked out from the clock whenever a state
 * is shown or filtered. Creating and cancelling each run their checks and their write in one
 * transaction. The lookup, authentication and digest helpers outside the anonymous namespace serve
 * other link handlers too, which are registered along with these.
 */
#include "device_links.hpp"

#include <algorithm>

#include "accounts.hpp"
#include "presence_challenges.hpp"
#include "routes.hpp"
#include "sessions.hpp"
#include "trust_chains.hpp"
#include "zb/device_trust/link_objects.hpp"
#include "zb/device_trust/secure_bytes.hpp"
#include "zb/multi_device/binary_fields.hpp"
#include "zb/wire/records/device_links.hpp"

namespace zb::devserver {
namespace {

// Carries the new device's capability as unpadded base64url. In cancel_link its mere presence also
// decides which of the two ways of authenticating applies.
constexpr std::string_view kCapabilityHeader = "x-link-capability";

// Every column of a link, in the order read_link reads them.
constexpr std::string_view kLinkSelect =
    "SELECT link_id, account_id, issuer_device_id, capability_hash, origin_hash, state, "
    "created_at_ms, expires_at_ms, target_name, target_platform, target_device_id, "
    "target_bundle, transcript_hash, target_pop, approval_key, approval_body_hash, "
    "bootstrap_hash, bootstrap_expires_at_ms, pending_admit, pending_admit_signature "
    "FROM device_links ";

// Leaves `out` untouched and returns false unless the stored blob has exactly the digest's size,
// so a truncated value never becomes a partly filled digest.
bool copy_digest(const Bytes& bytes, device_trust::Digest32& out) {
  if (bytes.size() != out.size()) return false;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return true;
}

// Expects a statement whose step() has just returned true. The column numbers are zero-based
// positions in kLinkSelect (`state` is the sixth name, hence 5), so a column added anywhere but at
// the end of that list shifts the numbers here.
Result<DeviceLinkRow> read_link(const Statement& row) {
  DeviceLinkRow link;
  auto link_id = Uuid::parse(row.text(0));
  auto account_id = Uuid::parse(row.text(1));
  auto issuer = Uuid::parse(row.text(2));
  const auto state = wire::enum_from_text<wire::LinkState>(row.text(5));
  // These six values are mandatory: if one does not parse or has the wrong size, the whole read
  // fails. The checks come before the dereferences below, which rely on them.
  if (!link_id || !account_id || !issuer || !state ||
      !copy_digest(row.blob(3), link.capability_hash) ||
      !copy_digest(row.blob(4), link.origin_hash)) {
    return fail("a stored device link does not read");
  }
  link.link_id = *link_id;
  link.account_id = *account_id;
  link.issuer_device_id = *issuer;
  link.state = *state;
  link.created_at_ms = row.integer(6);
  link.expires_at_ms = row.integer(7);
  link.target_name = row.text(8);
  link.target_platform = row.text(9);
  // NULL and unreadable are kept apart: a link without a target device leaves the field empty,
  // while a target id that is present but does not parse fails the read. The approval key below
  // follows the same rule.
  if (const auto target = row.optional_text(10)) {
    auto target_id = Uuid::parse(*target);
    if (!target_id) return fail("a stored device link does not read");
    link.target_device_id = *target_id;
  }
  link.target_bundle = row.optional_text(11);
  link.transcript_hash = row.optional_text(12);
  link.target_pop = row.optional_text(13);
  if (const auto key = row.optional_text(14)) {
    auto approval_key = Uuid::parse(*key);
    if (!approval_key) return fail("a stored device link does not read");
    link.approval_key = *approval_key;
  }
  link.approval_body_hash = row.blob(15);
  link.bootstrap_hash = row.blob(16);
  link.bootstrap_expires_at_ms = row.integer(17);
  link.pending_admit = row.blob(18);
  link.pending_admit_signature = row.blob(19);
  return link;
}

// A trusted device of the account creates a link for a new device, bound to this server's
// origin and to the account's current trust head, after proving its user's presence.
Response create_link(ServerState& state, const Request& request) {
  auto caller = authenticate(state, request);
  if (!caller) return std::move(caller.error());
  auto body = read_json_body<wire::LinkCreateBody>(request);
  if (!body) return std::move(body.error());
  auto capability_hash = digest_member("capability_hash", body->capability_hash);
  if (!capability_hash) return std::move(capability_hash.error());
  auto origin_hash = digest_member("origin_hash", body->origin_hash);
  if (!origin_hash) return std::move(origin_hash.error());
  auto expected_head_hash = digest_member("expected_head_hash", body->expected_head_hash);
  if (!expected_head_hash) return std::move(expected_head_hash.error());
  // Checks just the form here, 64 bytes once decoded. The signature is put to use further down, in
  // use_presence_challenge, together with the challenge it belongs to.
  auto presence_signature = multi_device::decode_base64url_exact(body->presence_signature, 64);
  if (!presence_signature) {
    return text_response(400, "`presence_signature`: " + presence_signature.error().to_string());
  }
  auto own_origin = device_trust::origin_hash(state.origin);
  if (!own_origin || *own_origin != *origin_hash) {
    return text_response(400, "`origin_hash` is not this server's origin");
  }
  // The LL factor makes the product at least 64 bits wide before it is compared in milliseconds:
  // 120 seconds gives 120000. The message spells out the upper limit as text, so it has to change
  // together with kMaxLinkLifetimeMs.
  if (body->expires_in_seconds < 1 || body->expires_in_seconds * 1000LL > kMaxLinkLifetimeMs) {
    return text_response(400, "`expires_in_seconds` must be from 1 to 120");
  }

  Database& db = state.database;
  // BEGIN IMMEDIATE takes the write lock now, so the trust head, the device state and the free
  // link id that are checked below still hold when the link is inserted. An early return from here
  // on drops the transaction and rolls it back.
  auto transaction = db.begin();
  if (!transaction) return internal_error(transaction.error());
  auto head = chain_head(db, caller->account_id);
  if (!head) return internal_error(head.error());
  // Two levels of emptiness: the outer test catches a failed query, this one an account that has
  // no head. The same pattern applies to `device` and `known` below.
  if (!*head) return text_response(409, "the account has no trust chain yet");
  auto device = find_device(db, caller->device_id);
  if (!device) return internal_error(device.error());
  if (!*device || (*device)->state != wire::DeviceState::active) {
    return text_response(403, "only an active device of the account's trust chain creates links");
  }
  // One clock reading serves both the challenge and the link's times, so the stored lifetime is
  // exactly the requested one.
  const std::int64_t now = state.clock.now_ms();
  if (auto present = use_presence_challenge(db, caller->device_id, body->challenge_id,
                                            *presence_signature, now);
      !present) {
    return std::move(present.error());
  }
  // Looking first turns a taken id into a 409; without this the caller would depend on how the
  // insert below treats a duplicate.
  auto known = find_device_link(db, body->link_id);
  if (!known) return internal_error(known.error());
  if (*known) return text_response(409, "the link id is taken");
  // The client names the head it last saw, and sequence, hash and revocation epoch must all agree
  // with the stored one. If another request moved the chain in between, the client has to fetch
  // the head again before it can create a link.
  if (body->expected_sequence != (*head)->sequence || *expected_head_hash != (*head)->head_hash ||
      body->expected_revocation_epoch != (*head)->revocation_epoch) {
    return text_response(409, "the account's trust head has moved");
  }

  // `state` is not assigned, so the link starts in the default state of DeviceLinkRow; the insert
  // and the 201 answer both take it from there.
  DeviceLinkRow link;
  link.link_id = body->link_id;
  link.account_id = caller->account_id;
  link.issuer_device_id = caller->device_id;
  link.capability_hash = *capability_hash;
  link.origin_hash = *origin_hash;
  link.created_at_ms = now;
  // With `now` at 1000000 and 60 seconds requested, the link expires at 1060000.
  link.expires_at_ms = now + body->expires_in_seconds * 1000LL;
  if (auto created = create_device_link(db, link); !created) return internal_error(created.error());
  if (auto committed = transaction->commit(); !committed) return internal_error(committed.error());
  return json_response(
      201, wire::DeviceLinkCreated{link.link_id, link.state, format_timestamp(link.expires_at_ms),
                                   trust_summary(**head)});
}

// The issuer's view of a link of its own account; another account's link is not found.
Response link_status(ServerState& state, const Request& request) {
  auto caller = authenticate(state, request);
  if (!caller) return std::move(caller.error());
  auto link_id = uuid_parameter(request, "link_id");
  if (!link_id) return std::move(link_id.error());
  auto link = find_device_link(state.database, *link_id);
  if (!link) return internal_error(link.error());
  // Compares accounts, not devices, so another device of the same account may read the link as
  // well. A missing link and a foreign one get the same answer, which does not reveal that the id
  // exists.
  if (!*link || (*link)->account_id != caller->account_id) {
    return text_response(404, "unknown device link");
  }
  return json_response(200, link_summary(**link, state.clock.now_ms()));
}

// Whoever may end a link: any device of the creating account with its session, or the new
// device with the link code's capability, as in its other requests of the link. 404 for a
// link of another account or none.
Checked<void> authenticate_link_canceller(ServerState& state, const Request& request,
                                          const std::optional<DeviceLinkRow>& link) {
  // A request that carries the header is judged by it alone: a wrong capability does not fall back
  // to the session. The link must be known first, because its ids go into the capability's hash.
  if (request.message.find(kCapabilityHeader) != request.message.end()) {
    if (!link) return refuse(404, "unknown device link");
    return authenticate_link_target(request, *link);
  }
  auto caller = authenticate(state, request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // Tested after the session, so a caller without a valid one gets the authentication error
  // whether or not the link exists.
  if (!link || link->account_id != caller->account_id) return refuse(404, "unknown device link");
  return {};
}

// Either side cancels a link that is not consumed (the new device when its user goes back); a
// cancelled link stays cancelled, so a second cancel answers as the first.
Response cancel_link(ServerState& state, const Request& request) {
  auto link_id = uuid_parameter(request, "link_id");
  if (!link_id) return std::move(link_id.error());
  Database& db = state.database;
  // Covers both the read of the state and the update, so the link cannot become consumed between
  // the two.
  auto transaction = db.begin();
  if (!transaction) return internal_error(transaction.error());
  auto link = find_device_link(db, *link_id);
  if (!link) return internal_error(link.error());
  // Success here also guarantees that the link exists, since both branches refuse an empty one;
  // the dereference of `*link` below depends on that.
  if (auto allowed = authenticate_link_canceller(state, request, *link); !allowed) {
    return std::move(allowed.error());
  }
  // Looks at the stored state rather than the visible one, so a link past its expiry can still be
  // cancelled.
  if ((*link)->state == wire::LinkState::consumed) {
    return text_response(409, "the device link is consumed");
  }
  if (auto cancelled =
          db.execute("UPDATE device_links SET state = ?2 WHERE link_id = ?1;", link_id->to_string(),
                     wire::enum_text(wire::LinkState::cancelled));
      !cancelled) {
    return internal_error(cancelled.error());
  }
  if (auto committed = transaction->commit(); !committed) return internal_error(committed.error());
  return Response{204, "", "text/plain; charset=utf-8"};
}

}  // namespace

// Lists the devices that have claimed a link of the account and are still on their way in, oldest
// link first, shaped as device rows in the `incomplete` state. One unreadable link fails the whole
// list.
Result<std::vector<DeviceRow>> claimed_link_targets(Database& db, const Uuid& account_id,
                                                    std::int64_t now_ms) {
  auto statement = db.query(std::string(kLinkSelect) +
                                "WHERE account_id = ?1 AND target_device_id IS NOT NULL "
                                "ORDER BY created_at_ms, link_id;",
                            account_id.to_string());
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<DeviceRow> targets;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return targets;
    auto link = read_link(*statement);
    if (!link) return std::unexpected(std::move(link.error()));
    // Filtered here and not in the query because expiry depends on `now_ms`: a link stored as
    // claimed that expires at 5000 is skipped from 5000 on.
    const wire::LinkState shown = visible_state(*link, now_ms);
    if (shown != wire::LinkState::claimed && shown != wire::LinkState::approved &&
        shown != wire::LinkState::key_setup) {
      continue;
    }
    // Dereferencing the target id is sound because the query leaves out NULL targets and read_link
    // fails on one that does not parse.
    targets.push_back({*link->target_device_id, account_id, link->target_name,
                       link->target_platform, wire::DeviceState::incomplete, link->created_at_ms,
                       std::nullopt});
  }
}

// Writes just the columns known at creation; those about the target, the approval and the
// bootstrap are left to the table's defaults. The capability itself is not stored, only its hash.
Status create_device_link(Database& db, const DeviceLinkRow& row) {
  return db.execute(
      "INSERT INTO device_links (link_id, account_id, issuer_device_id, capability_hash, "
      "origin_hash, state, created_at_ms, expires_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8);",
      row.link_id.to_string(), row.account_id.to_string(), row.issuer_device_id.to_string(),
      Blob{row.capability_hash}, Blob{row.origin_hash}, wire::enum_text(row.state),
      row.created_at_ms, row.expires_at_ms);
}

// Three outcomes: an error when the query or the row cannot be read, an empty optional when no
// such link exists, or the link. No caller is checked here, so handlers must compare the account
// or the capability themselves.
Result<std::optional<DeviceLinkRow>> find_device_link(Database& db, const Uuid& link_id) {
  auto statement = db.query(std::string(kLinkSelect) + "WHERE link_id = ?1;", link_id.to_string());
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  auto link = read_link(*statement);
  if (!link) return std::unexpected(std::move(link.error()));
  return std::move(*link);
}

// Shows the state as of `now_ms`, not the stored one, and leaves out the capability, approval and
// bootstrap hashes. The initialisers are positional and must follow the member order of
// DeviceLinkSummary.
wire::DeviceLinkSummary link_summary(const DeviceLinkRow& row, std::int64_t now_ms) {
  return {row.link_id,          visible_state(row, now_ms), wire::TimestampValue{row.expires_at_ms},
          row.target_name,      row.target_platform,        "",
          row.target_device_id, row.target_bundle,          row.transcript_hash,
          row.target_pop};
}

// `name` is the JSON member's name and serves the message alone, so a bad value is reported as
// "`origin_hash`: ..." with status 400.
Checked<device_trust::Digest32> digest_member(std::string_view name, std::string_view text) {
  auto digest = multi_device::decode_binary32(text);
  if (!digest) return refuse(400, fmt::format("`{}`: {}", name, digest.error().to_string()));
  return *digest;
}

// Turns the lookup's outcomes into responses but authenticates nobody. The row has to come first,
// because authenticate_link_target and authenticate_link_issuer both check the request against it.
Checked<DeviceLinkRow> find_link(ServerState& state, const Request& request) {
  auto link_id = uuid_parameter(request, "link_id");
  if (!link_id) return std::unexpected(std::move(link_id.error()));
  auto link = find_device_link(state.database, *link_id);
  if (!link) return internal_failure(link.error());
  if (!*link) return refuse(404, "unknown device link");
  return std::move(**link);
}

// Recomputes the hash from the link's account id, its link id and the presented capability, then
// compares it with the stored one. As the ids are hashed in, a capability is tied to its own link.
Checked<void> authenticate_link_target(const Request& request, const DeviceLinkRow& link) {
  const auto header = request.message.find(kCapabilityHeader);
  if (header == request.message.end()) return refuse(401, "missing x-link-capability");
  auto capability = base64_decode(header->value(), Base64::url_unpadded);
  bool matches = false;
  // The size test must precede the fixed-size span, which requires exactly 32 bytes. Undecodable
  // text, a wrong length and a wrong value all leave `matches` false and get the same 401.
  if (capability && capability->size() == 32) {
    const device_trust::Digest32 hash = device_trust::capability_hash(
        link.account_id, link.link_id, std::span<const std::uint8_t, 32>(capability->data(), 32));
    matches = device_trust::constant_time_equal(hash, link.capability_hash);
  }
  // Placed after the hash is taken and ahead of both returns, so the decoded bytes are wiped on a
  // match and on a mismatch alike.
  if (capability) device_trust::secure_wipe(*capability);
  if (!matches) return refuse(401, "the link capability does not match");
  return {};
}

Checked<Caller> authenticate_link_issuer(ServerState& state, const Request& request,
                                         const DeviceLinkRow& link) {
  auto caller = authenticate(state, request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // The account is compared before the device: a stranger gets the same 404 as for an unknown
  // link, while another device of the right account is told with a 403 that it is not the issuer.
  if (caller->account_id != link.account_id) return refuse(404, "unknown device link");
  if (caller->device_id != link.issuer_device_id) {
    return refuse(403, "only the device that created the link acts as its issuer");
  }
  return *caller;
}

// Derives expiry on reading, so no job has to update rows when time runs out. Consumed and
// cancelled are final and win over expiry. Otherwise the limit itself counts as expired: with
// expires_at_ms at 5000, a claimed link shows as claimed at 4999 and as expired at 5000.
wire::LinkState visible_state(const DeviceLinkRow& link, std::int64_t now_ms) {
  const bool ended =
      link.state == wire::LinkState::consumed || link.state == wire::LinkState::cancelled;
  return !ended && now_ms >= link.expires_at_ms ? wire::LinkState::expired : link.state;
}

// The handlers hold `state` by reference, so it must stay in place for as long as requests can
// reach them.
void register_device_link_routes(ServerState& state) {
  state.router.add(http::verb::post, "/v2/device-links",
                   [&state](const Request& request) { return create_link(state, request); });
  state.router.add(http::verb::get, "/v2/device-links/{link_id}",
                   [&state](const Request& request) { return link_status(state, request); });
  state.router.add(http::verb::delete_, "/v2/device-links/{link_id}",
                   [&state](const Request& request) { return cancel_link(state, request); });
  register_link_approval_routes(state);
  register_link_completion_routes(state);
}

}  // namespace zb::devserver
