#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "router.hpp"

namespace zb::devserver {

// How the next response is spoiled.
enum class BodyFault {
  none,
  stall_mid_body,  // the header and half the body are sent, then nothing until the client leaves
  truncated_body,  // the header and half the body are sent, then the connection is closed
  oversized_body,  // the body is replaced by `oversized_bytes` bytes, announced correctly
};

struct PlannedResponse {
  std::optional<unsigned> status;  // replaces the handler's status; its body stays
  BodyFault fault = BodyFault::none;
  std::size_t oversized_bytes = 0;
  std::optional<std::string> body;  // replaces the handler's body, sent as `content_type`
  std::string content_type;
  std::chrono::milliseconds delay{0};  // how long the answer is held before it is sent
  std::string path;  // the plan waits for a request to this path; empty: any path
  // When set, the request's query must be exactly this text as well.
  std::optional<std::string> query;
  std::optional<http::verb> method;  // the plan waits for this method; none: any method
  // The planned status is answered before the route runs, so that nothing changes.
  bool skip_handler = false;
};

// The fault injection of --test-hooks: a planned response for the next request, and a
// WebSocket echo endpoint whose open sockets a test can notify, ping, close or drop. All of it
// runs on the server's one thread.
class TestHooks {
 public:
  // Adds the "/test-hooks/..." endpoints.
  void register_routes(Router& router);

  // The plan for a request, handed out once. Requests to the hooks themselves never take it.
  std::optional<PlannedResponse> take_plan(http::verb method, std::string_view path,
                                           std::string_view query);
  // Keeps the body of the request that took the last plan, for GET /test-hooks/planned-request.
  void keep_planned_request(std::string body) { planned_request_ = std::move(body); }

 private:
  struct Socket;
  enum class FrameKind { text, binary, ping, close };
  struct Frame {
    FrameKind kind = FrameKind::text;
    std::string data;  // message, ping payload or close reason
    std::uint16_t close_code = 0;
  };

  Response plan_next_response(const Request& request);
  boost::asio::awaitable<void> serve_socket(WebSocket& websocket);
  // Queues an outgoing frame on every open socket; returns how many there are.
  Response broadcast(const Frame& frame);
  Response drop_sockets();

  std::optional<PlannedResponse> plan_;
  std::string planned_request_;
  std::set<Socket*> sockets_;
  std::vector<std::string> pongs_;
};

}  // namespace zb::devserver
