#include "routes.hpp"

namespace zb::devserver {

void register_routes(ServerState& state) {
  register_health_routes(state.router);
  if (state.hooks) state.hooks->register_routes(state.router);
}

}  // namespace zb::devserver
