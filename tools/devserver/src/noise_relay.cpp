/*
 * Passes numbered frames between the two roles of a device link by way of the relay_frames table.
 * Posting stores one frame of the sender and answers with the peer's frames; polling only reads
 * the peer's. Both find the link, authenticate the role the request claims and check that the link
 * is open before they touch a frame. The frame bytes are not interpreted: they are checked for
 * size, compared when a number comes again, and handed on.
 */
#include <optional>

#include "device_links.hpp"
#include "routes.hpp"
#include "sessions.hpp"
#include "zb/wire/records/device_links.hpp"

namespace zb::devserver {
namespace {

constexpr std::uint16_t kRelayProtocolVersion = 1;
// Each role numbers its frames of a link 1, 2, 3, ... up to twelve.
constexpr std::uint16_t kMaxFrameSequence = 12;
// Applies to the decoded bytes, not to the longer base64 text.
constexpr std::size_t kMaxFrameSize = 65536;
// A frame of 65,536 bytes is 87,382 base64 characters; the JSON around it is small.
constexpr std::size_t kRelayBodyLimit = 96 * 1024;

enum class Role { issuer, target };

// Matches the exact wire words only. Both handlers turn an empty result into a 400 before
// authentication, which needs to know the role.
std::optional<Role> role_named(std::string_view text) {
  if (text == wire::kIssuerRole) return Role::issuer;
  if (text == wire::kTargetRole) return Role::target;
  return std::nullopt;
}

// The same words go into the sender_role column, the replies and the refusals, so changing one
// would leave rows already stored under the old word unfound.
std::string_view role_text(Role role) {
  return role == Role::issuer ? wire::kIssuerRole : wire::kTargetRole;
}

Role peer_of(Role role) {
  return role == Role::issuer ? Role::target : Role::issuer;
}

// The target proves the link's capability; the issuer signs in as the device that created it.
Checked<void> authenticate_role(ServerState& state, const Request& request,
                                const DeviceLinkRow& link, Role role) {
  // The claimed role picks the proof that is asked for, so a request cannot claim one role and
  // pass with the other's check alone.
  if (role == Role::target) return authenticate_link_target(request, link);
  auto caller = authenticate_link_issuer(state, request, link);
  // Only the success of the sign-in matters here; the caller's identity is dropped.
  if (!caller) return std::unexpected(std::move(caller.error()));
  return {};
}

// The relay carries frames while the link is neither over nor ended.
Checked<void> check_open(const DeviceLinkRow& link, std::int64_t now_ms) {
  // The state is worked out for the given time, and an expired link gets 410 where a consumed or
  // cancelled one gets 409.
  switch (visible_state(link, now_ms)) {
    case wire::LinkState::expired:
      return refuse(410, "the device link has expired");
    case wire::LinkState::consumed:
    case wire::LinkState::cancelled:
      return refuse(409, "the device link is closed");
    // Any other state lets frames through, so a state added later counts as open until it gets a
    // case of its own.
    default:
      return {};
  }
}

// `after` is exclusive: with frames 1 to 5 stored, 3 gives frames 4 and 5, and 0 gives them all
// because numbering starts at 1.
Result<std::vector<wire::NoiseRelayFrame>> frames_after(Database& db, const DeviceLinkRow& link,
                                                        Role sender, std::int64_t after) {
  auto statement = db.query(
      "SELECT frame_sequence, frame FROM relay_frames WHERE link_id = ?1 AND sender_role = ?2 "
      "AND frame_sequence > ?3 ORDER BY frame_sequence;",
      link.link_id.to_string(), role_text(sender), after);
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<wire::NoiseRelayFrame> frames;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // Running out of rows is the normal end, so a sender without frames yields an empty list and
    // not an error.
    if (!*row) return frames;
    frames.push_back({std::string(role_text(sender)),
                      static_cast<std::uint16_t>(statement->integer(0)),
                      base64_encode(statement->blob(1), Base64::url_unpadded)});
  }
}

// Every relay reply repeats the link's binding and lists the peer's frames after `after`.
Response relay_reply(ServerState& state, const DeviceLinkRow& link, Role reader,
                     std::int64_t after) {
  // The reader is the role that made the request, so it gets the other side's frames and not its
  // own.
  auto frames = frames_after(state.database, link, peer_of(reader), after);
  if (!frames) return internal_error(frames.error());
  return json_response(
      200, wire::NoiseRelayResponse{kRelayProtocolVersion,
                                    base64_encode(link.capability_hash, Base64::url_unpadded),
                                    base64_encode(link.origin_hash, Base64::url_unpadded),
                                    format_timestamp(link.expires_at_ms), std::move(*frames)});
}

Checked<Bytes> decode_frame(const wire::NoiseRelayFrame& frame) {
  if (frame.frame_sequence < 1 || frame.frame_sequence > kMaxFrameSequence) {
    return refuse(400, "`frame_sequence` must be 1 to 12");
  }
  auto bytes = base64_decode(frame.frame, Base64::url_unpadded);
  if (!bytes) return refuse(400, "`frame` is not unpadded base64url: " + bytes.error().to_string());
  // Measured after decoding: 65,536 bytes pass and 65,537 do not. Empty frames are refused as
  // well.
  if (bytes->empty() || bytes->size() > kMaxFrameSize) {
    return refuse(400, "`frame` must hold 1 to 65536 bytes");
  }
  return std::move(*bytes);
}

// Stores a role's next frame. The same frame sent again (its reply was lost) is taken as it
// is; another frame under a stored number, or a number that skips one, is refused.
Checked<void> store_frame(Database& db, const DeviceLinkRow& link, Role sender,
                          std::uint16_t sequence, const Bytes& frame) {
  auto stored = db.query(
      "SELECT frame_sequence, frame FROM relay_frames WHERE link_id = ?1 AND sender_role = ?2 "
      "ORDER BY frame_sequence DESC LIMIT 1;",
      link.link_id.to_string(), role_text(sender));
  if (!stored) return internal_failure(stored.error());
  auto row = stored->step();
  if (!row) return internal_failure(row.error());
  // Zero stands for no frame yet, which makes 1 the only number accepted first. With 3 as the
  // highest, 4 is stored, 5 is refused as a skip, and 1 to 3 go to the comparison below.
  const std::int64_t highest = *row ? stored->integer(0) : 0;
  // Numbers are stored without gaps, so one at or below the highest already has a row. Finding no
  // match therefore means that the bytes differ, not that the frame is absent.
  if (sequence <= highest) {
    auto same = db.query(
        "SELECT 1 FROM relay_frames WHERE link_id = ?1 AND sender_role = ?2 "
        "AND frame_sequence = ?3 AND frame = ?4;",
        link.link_id.to_string(), role_text(sender), std::int64_t{sequence}, Blob{frame});
    if (!same) return internal_failure(same.error());
    auto found = same->step();
    if (!found) return internal_failure(found.error());
    // A repeat succeeds without a second insert, and the sender then gets the same kind of reply
    // as the first time.
    if (*found) return {};
    return refuse(409,
                  fmt::format("frame {} of the {} holds other bytes", sequence, role_text(sender)));
  }
  if (sequence != highest + 1) {
    return refuse(409,
                  fmt::format("the {}'s next frame is number {}", role_text(sender), highest + 1));
  }
  if (auto inserted = db.execute(
          "INSERT INTO relay_frames (link_id, sender_role, frame_sequence, frame) "
          "VALUES (?1, ?2, ?3, ?4);",
          link.link_id.to_string(), role_text(sender), std::int64_t{sequence}, Blob{frame});
      !inserted) {
    return internal_failure(inserted.error());
  }
  return {};
}

// POST /v2/device-links/{link_id}/noise: one frame of the sender; the reply lists the peer's
// frames from number 1 on.
Response post_frame(ServerState& state, const Request& request) {
  auto link = find_link(state, request);
  if (!link) return std::move(link.error());
  // The body is read before authentication because it names the role to authenticate.
  auto body = read_json_body<wire::NoiseRelayFrame>(request);
  if (!body) return std::move(body.error());
  const auto sender = role_named(body->sender_role);
  if (!sender) return text_response(400, "`sender_role` must be \"issuer\" or \"target\"");
  if (auto allowed = authenticate_role(state, request, *link, *sender); !allowed) {
    return std::move(allowed.error());
  }
  // Comes after authentication, so a caller who fails that gets its refusal and does not learn
  // here whether the link has expired or closed.
  if (auto open = check_open(*link, state.clock.now_ms()); !open) return std::move(open.error());
  auto frame = decode_frame(*body);
  if (!frame) return std::move(frame.error());
  if (auto stored = store_frame(state.database, *link, *sender, body->frame_sequence, *frame);
      !stored) {
    return std::move(stored.error());
  }
  // Starting from 0 repeats the peer's whole list on each post, so a sender that lost a reply gets
  // those frames again.
  return relay_reply(state, *link, *sender, 0);
}

// GET /v2/device-links/{link_id}/noise?receiver_role=..&after_sequence=..: the peer's frames
// after the number the receiver took last.
Response poll_frames(ServerState& state, const Request& request) {
  auto link = find_link(state, request);
  if (!link) return std::move(link.error());
  const auto role = request.query.find("receiver_role");
  // A missing role and an unknown one both end up empty and share the refusal below.
  const auto receiver = role == request.query.end() ? std::nullopt : role_named(role->second);
  if (!receiver) return text_response(400, "`receiver_role` must be \"issuer\" or \"target\"");
  auto after = number_query<std::uint16_t>(request, "after_sequence");
  if (!after) return std::move(after.error());
  if (auto allowed = authenticate_role(state, request, *link, *receiver); !allowed) {
    return std::move(allowed.error());
  }
  if (auto open = check_open(*link, state.clock.now_ms()); !open) return std::move(open.error());
  // Nothing is marked as delivered. The position lives with the receiver, so asking again with the
  // same number returns the same frames, plus any that have arrived since.
  return relay_reply(state, *link, *receiver, *after);
}

}  // namespace

// The handlers hold `state` by reference, so it must outlive the router's use of them. Only the
// post route sets its own body limit, since it is the one that carries a frame in.
void register_noise_relay_routes(ServerState& state) {
  state.router.add(
      http::verb::post, "/v2/device-links/{link_id}/noise",
      [&state](const Request& request) { return post_frame(state, request); }, kRelayBodyLimit);
  state.router.add(http::verb::get, "/v2/device-links/{link_id}/noise",
                   [&state](const Request& request) { return poll_frames(state, request); });
}

}  // namespace zb::devserver
