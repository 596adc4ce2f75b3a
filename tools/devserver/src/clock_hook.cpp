#include "endpoint_support.hpp"
#include "routes.hpp"

namespace zb::devserver {

// POST /test-hooks/clock?advance_ms=N moves the server's clock N milliseconds forward.
void register_clock_hook(ServerState& state) {
  state.router.add(http::verb::post, "/test-hooks/clock", [&state](const Request& request) {
    auto advance = number_query<std::uint32_t>(request, "advance_ms");
    if (!advance) return std::move(advance.error());
    state.test_clock->advance(*advance);
    return text_response(200, std::to_string(state.clock.now_ms()));
  });
}

}  // namespace zb::devserver
