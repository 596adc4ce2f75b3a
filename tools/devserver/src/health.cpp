#include "routes.hpp"

namespace zb::devserver {

// GET /health: the two letters "ok", nothing around them; the client's probe compares the body
// byte for byte.
void register_health_routes(Router& router) {
  router.add(http::verb::get, "/health", [](const Request&) { return text_response(200, "ok"); });
}

}  // namespace zb::devserver
