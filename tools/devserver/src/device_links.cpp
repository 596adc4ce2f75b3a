#include "device_links.hpp"

#include <algorithm>

#include "routes.hpp"
#include "sessions.hpp"
#include "zb/wire/records/device_links.hpp"

namespace zb::devserver {
namespace {

bool copy_digest(const Bytes& bytes, device_trust::Digest32& out) {
  if (bytes.size() != out.size()) return false;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return true;
}

Result<DeviceLinkRow> read_link(const Statement& row) {
  DeviceLinkRow link;
  auto link_id = Uuid::parse(row.text(0));
  auto account_id = Uuid::parse(row.text(1));
  auto issuer = Uuid::parse(row.text(2));
  const auto state = wire::enum_from_text<wire::LinkState>(row.text(5));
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
  if (const auto target = row.optional_text(10)) {
    auto target_id = Uuid::parse(*target);
    if (!target_id) return fail("a stored device link does not read");
    link.target_device_id = *target_id;
  }
  link.target_bundle = row.optional_text(11);
  link.transcript_hash = row.optional_text(12);
  link.target_pop = row.optional_text(13);
  return link;
}

// The issuer's view of a link of its own account; another account's link is not found.
Response link_status(ServerState& state, const Request& request) {
  auto caller = authenticate(state, request);
  if (!caller) return std::move(caller.error());
  auto link_id = uuid_parameter(request, "link_id");
  if (!link_id) return std::move(link_id.error());
  auto link = find_device_link(state.database, *link_id);
  if (!link) return internal_error(link.error());
  if (!*link || (*link)->account_id != caller->account_id) {
    return text_response(404, "unknown device link");
  }
  const DeviceLinkRow& row = **link;
  return json_response(
      200, wire::DeviceLinkSummary{row.link_id, visible_state(row, state.clock.now_ms()),
                                   wire::TimestampValue{row.expires_at_ms}, row.target_name,
                                   row.target_platform, "", row.target_device_id, row.target_bundle,
                                   row.transcript_hash, row.target_pop});
}

}  // namespace

Status create_device_link(Database& db, const DeviceLinkRow& row) {
  return db.execute(
      "INSERT INTO device_links (link_id, account_id, issuer_device_id, capability_hash, "
      "origin_hash, state, created_at_ms, expires_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8);",
      row.link_id.to_string(), row.account_id.to_string(), row.issuer_device_id.to_string(),
      Blob{row.capability_hash}, Blob{row.origin_hash}, wire::enum_text(row.state),
      row.created_at_ms, row.expires_at_ms);
}

Result<std::optional<DeviceLinkRow>> find_device_link(Database& db, const Uuid& link_id) {
  auto statement = db.query(
      "SELECT link_id, account_id, issuer_device_id, capability_hash, origin_hash, state, "
      "created_at_ms, expires_at_ms, target_name, target_platform, target_device_id, "
      "target_bundle, transcript_hash, target_pop FROM device_links WHERE link_id = ?1;",
      link_id.to_string());
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  auto link = read_link(*statement);
  if (!link) return std::unexpected(std::move(link.error()));
  return std::move(*link);
}

wire::LinkState visible_state(const DeviceLinkRow& link, std::int64_t now_ms) {
  const bool ended =
      link.state == wire::LinkState::consumed || link.state == wire::LinkState::cancelled;
  return !ended && now_ms >= link.expires_at_ms ? wire::LinkState::expired : link.state;
}

void register_device_link_routes(ServerState& state) {
  state.router.add(http::verb::get, "/v2/device-links/{link_id}",
                   [&state](const Request& request) { return link_status(state, request); });
}

}  // namespace zb::devserver
