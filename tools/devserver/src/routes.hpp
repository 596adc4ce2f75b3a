#pragma once

#include "server_state.hpp"

namespace zb::devserver {

// Every endpoint file adds its routes here, in one place.
void register_routes(ServerState& state);

// One function per endpoint file.
void register_health_routes(Router& router);

}  // namespace zb::devserver
