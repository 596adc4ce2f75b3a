// The device's side of its stream: pages from a cursor (GET /v2/sync), acknowledging how far
// it has read (POST /v2/sync/ack), and a fresh cursor at the acknowledged position when the
// one it holds went stale (POST /v2/sync/cursor/recover).

#include "device_streams.hpp"
#include "routes.hpp"
#include "sessions.hpp"
#include "zb/wire/records/sync.hpp"

namespace zb::devserver {
namespace {

// Serves both as the page size when no limit is given and as the cap on larger ones.
constexpr std::int64_t kMaxPageEvents = 250;

struct AckBody {
  std::string cursor;

  static constexpr auto wire() {
    return wire::record<AckBody>("SyncAckRequest", wire::required("cursor", &AckBody::cursor));
  }
};

// The shared answer of fetch_page and acknowledge when cursor_position cannot place a cursor in
// the device's current stream. The client can then ask recover_cursor for a new one.
Response stale_cursor() {
  return json_response(409, wire::SyncErrorResponse{std::string(wire::kCursorStaleCode),
                                                    "the cursor is no longer valid", true});
}

// "limit" from 1 up; more than a page holds gives a full page.
Checked<std::int64_t> page_limit(const Request& request) {
  // A missing limit gives 250, 10 stays 10, 1000 becomes 250, and 0 is refused with a 400.
  if (!request.query.contains("limit")) return kMaxPageEvents;
  auto limit = number_query<std::int64_t>(request, "limit");
  if (!limit) return limit;
  if (*limit < 1) return refuse(400, "`limit` is at least 1");
  return std::min(*limit, kMaxPageEvents);
}

// The stream is always that of the authenticated device; the request has no way to name another
// one.
Response fetch_page(ServerState& state, const Request& request) {
  auto caller = authenticate(state, request);
  if (!caller) return std::move(caller.error());
  auto limit = page_limit(request);
  if (!limit) return std::move(limit.error());
  auto stream = stream_state(state.database, caller->device_id);
  if (!stream) return internal_error(stream.error());
  // Without a cursor the page starts after the acknowledged position. This handler records no
  // progress, so repeating such a request starts at the same place until the client acknowledges.
  std::int64_t after = stream->acknowledged;
  if (const auto cursor = request.query.find("cursor"); cursor != request.query.end()) {
    // The cursor is checked against the stream state loaded above, and the same state goes to
    // read_stream, so both work from one view of the stream.
    const auto position = cursor_position(cursor->second, *stream);
    if (!position) return stale_cursor();
    after = *position;
  }
  auto page = read_stream(state.database, caller->device_id, *stream, after, *limit);
  if (!page) return internal_error(page.error());
  return json_response(200, *page);
}

// Progress is accepted only as a cursor, which is checked against the stream first, because
// acknowledge_stream receives just the bare position.
Response acknowledge(ServerState& state, const Request& request) {
  auto caller = authenticate(state, request);
  if (!caller) return std::move(caller.error());
  auto body = read_json_body<AckBody>(request);
  if (!body) return std::move(body.error());
  auto stream = stream_state(state.database, caller->device_id);
  if (!stream) return internal_error(stream.error());
  const auto position = cursor_position(body->cursor, *stream);
  if (!position) return stale_cursor();
  if (auto stored = acknowledge_stream(state.database, caller->device_id, *position); !stored) {
    return internal_error(stored.error());
  }
  return text_response(204, "");
}

// Takes no cursor from the request, since the client's own may be stale. The new one combines the
// current generation with the acknowledged position, so events that were read but not yet
// acknowledged lie after it and are fetched again.
Response recover_cursor(ServerState& state, const Request& request) {
  auto caller = authenticate(state, request);
  if (!caller) return std::move(caller.error());
  auto stream = stream_state(state.database, caller->device_id);
  if (!stream) return internal_error(stream.error());
  // The cast to unsigned relies on the acknowledged position not being negative.
  return json_response(200, wire::RecoverCursorResponse{
                                format_cursor(stream->generation, stream->acknowledged),
                                static_cast<std::uint64_t>(stream->acknowledged)});
}

}  // namespace

// The handlers hold state by reference, so it must outlive their use by the router and must not
// move.
void register_sync_routes(ServerState& state) {
  state.router.add(http::verb::get, "/v2/sync",
                   [&state](const Request& request) { return fetch_page(state, request); });
  state.router.add(http::verb::post, "/v2/sync/ack",
                   [&state](const Request& request) { return acknowledge(state, request); });
  state.router.add(http::verb::post, "/v2/sync/cursor/recover",
                   [&state](const Request& request) { return recover_cursor(state, request); });
}

}  // namespace zb::devserver
