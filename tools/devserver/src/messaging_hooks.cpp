// The messaging hooks of --test-hooks: a device's stream read raw (every entry, acknowledged or
// not, without moving anything), every cursor of a device made stale, and push sockets closed
// now and right after their next upgrades.

#include <limits>

#include "device_streams.hpp"
#include "endpoint_support.hpp"
#include "routes.hpp"

namespace zb::devserver {
namespace {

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

}  // namespace

void register_messaging_hooks(ServerState& state) {
  state.router.add(http::verb::get, "/test-hooks/devices/{id}/stream",
                   [&state](const Request& request) { return read_raw_stream(state, request); });
  state.router.add(http::verb::post, "/test-hooks/devices/{id}/stale-cursor",
                   [&state](const Request& request) { return make_cursors_stale(state, request); });
  state.router.add(http::verb::post, "/test-hooks/push/close", [&state](const Request& request) {
    return close_push_sockets(state, request);
  });
}

}  // namespace zb::devserver
