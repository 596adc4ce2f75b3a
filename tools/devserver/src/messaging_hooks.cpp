// The messaging hooks of --test-hooks: a device's stream read raw (every entry, acknowledged or
// not, without moving anything), every cursor of a device made stale, push sockets closed now
// and right after their next upgrades, and a group planted with a title that the conversation
// endpoint would refuse, as a server that checks less would keep it. For calls: the next /v2/ws
// upgrade held unanswered, and one device's /v2/ws sockets stopped, closed or sent a text.

#include <algorithm>
#include <limits>

#include "accounts.hpp"
#include "conversations.hpp"
#include "device_streams.hpp"
#include "endpoint_support.hpp"
#include "messaging_replies.hpp"
#include "routes.hpp"

namespace zb::devserver {
namespace {

struct PlantedGroupBody {
  Uuid created_by;
  std::string title;
  std::vector<Uuid> member_device_ids;

  static constexpr auto wire() {
    using B = PlantedGroupBody;
    return wire::record<B>("PlantedGroupBody", wire::required("created_by", &B::created_by),
                           wire::required("title", &B::title),
                           wire::required("member_device_ids", &B::member_device_ids));
  }
};

// POST /test-hooks/conversations, body {"created_by", "title", "member_device_ids"}: a group of
// exactly the devices named (known ones, each once), its title stored unchecked.
Response plant_group(ServerState& state, const Request& request) {
  auto body = read_json_body<PlantedGroupBody>(request);
  if (!body) return std::move(body.error());
  std::vector<Uuid> sorted = body->member_device_ids;
  std::ranges::sort(sorted);
  if (std::ranges::adjacent_find(sorted) != sorted.end()) {
    return text_response(400, "a device is named twice");
  }
  Database& db = state.database;
  auto transaction = db.begin();
  if (!transaction) return internal_error(transaction.error());
  sorted.push_back(body->created_by);
  for (const Uuid& device_id : sorted) {
    auto device = find_device(db, device_id);
    if (!device) return internal_error(device.error());
    if (!*device) return text_response(404, "a device is unknown");
  }
  const ConversationRow row{Uuid::random(state.random), "group", body->title,
                            state.clock.now_ms(), std::move(body->member_device_ids)};
  if (auto stored = insert_conversation(db, row, body->created_by); !stored) {
    return internal_error(stored.error());
  }
  if (auto committed = transaction->commit(); !committed) return internal_error(committed.error());
  for (const Uuid& member : row.member_device_ids) state.push.notify(member);
  return json_response(201, CreatedConversationReply{{row.conversation_id, row.kind,
                                                      row.member_device_ids,
                                                      format_timestamp(row.created_at_ms)}});
}

Response read_raw_stream(ServerState& state, const Request& request) {
  auto device_id = uuid_parameter(request, "id");
  if (!device_id) return std::move(device_id.error());
  auto stream = stream_state(state.database, *device_id);
  if (!stream) return internal_error(stream.error());
  auto entries = read_stream(state.database, *device_id, *stream, 0,
                             std::numeric_limits<std::int32_t>::max());
  if (!entries) return internal_error(entries.error());
  return json_response(200, *entries);
}

Response make_cursors_stale(ServerState& state, const Request& request) {
  auto device_id = uuid_parameter(request, "id");
  if (!device_id) return std::move(device_id.error());
  if (auto renewed = renew_cursor_generation(state.database, *device_id); !renewed) {
    return internal_error(renewed.error());
  }
  return text_response(200, "stale");
}

// POST /test-hooks/push/close?count=N: closes the open push sockets and the next N.
Response close_push_sockets(ServerState& state, const Request& request) {
  std::size_t further = 0;
  if (request.query.contains("count")) {
    auto count = number_query<std::size_t>(request, "count");
    if (!count) return std::move(count.error());
    further = *count;
  }
  return text_response(200, std::to_string(state.push.close_all(further)));
}

// POST /test-hooks/devices/{id}/push/{action}: the device's open /v2/ws sockets are closed,
// stopped (nothing read, written or answered any more) or sent the request body as one text.
// The answer is how many sockets there were.
Response act_on_device_sockets(ServerState& state, const Request& request) {
  auto device_id = uuid_parameter(request, "id");
  if (!device_id) return std::move(device_id.error());
  const std::string& action = request.path_parameters.at("action");
  std::size_t count = 0;
  if (action == "close") {
    count = state.push.close_device(*device_id);
  } else if (action == "stop") {
    count = state.push.stop_device(*device_id);
  } else if (action == "send") {
    count = state.push.relay(*device_id, request.message.body());
  } else {
    return text_response(404, "unknown socket action");
  }
  return text_response(200, std::to_string(count));
}

}  // namespace

void register_messaging_hooks(ServerState& state) {
  state.router.add(http::verb::get, "/test-hooks/devices/{id}/stream",
                   [&state](const Request& request) { return read_raw_stream(state, request); });
  state.router.add(http::verb::post, "/test-hooks/devices/{id}/stale-cursor",
                   [&state](const Request& request) { return make_cursors_stale(state, request); });
  state.router.add(http::verb::post, "/test-hooks/push/close", [&state](const Request& request) {
    return close_push_sockets(state, request);
  });
  state.router.add(http::verb::post, "/test-hooks/push/hold", [&state](const Request&) {
    state.push.hold_next_upgrade();
    return text_response(200, "holding");
  });
  state.router.add(http::verb::post, "/test-hooks/push/release", [&state](const Request&) {
    return text_response(200, std::to_string(state.push.release_held()));
  });
  state.router.add(http::verb::post, "/test-hooks/devices/{id}/push/{action}",
                   [&state](const Request& request) {
                     return act_on_device_sockets(state, request);
                   });
  state.router.add(http::verb::post, "/test-hooks/conversations",
                   [&state](const Request& request) { return plant_group(state, request); });
}

}  // namespace zb::devserver
