#include "bridge/chat_backend_state.hpp"

#include <limits>
#include <utility>

#include "bridge/backend_environment.hpp"
#include "bridge/failure_guard.hpp"
#include "zb/base/saturating.hpp"

namespace zb::bridge {

ChatBackendState::ChatBackendState(const BackendEnvironment& environment)
    : credentials(environment.credential_store()) {}

std::unique_ptr<ChatBackendState> create_backend_state() {
  return run_guarded("zembrik::backend::ffi::create_backend_state_entry",
                     [] { return std::make_unique<ChatBackendState>(backend_environment()); });
}

void destroy_backend_state(std::unique_ptr<ChatBackendState> state) {
  run_guarded("zembrik::backend::ffi::destroy_backend_state", [&] { state.reset(); });
}

std::int32_t next_wrapping_revision(std::int32_t revision) {
  return revision == std::numeric_limits<std::int32_t>::max()
             ? std::numeric_limits<std::int32_t>::min()
             : revision + 1;
}

std::int32_t next_saturating_revision(std::int32_t revision) {
  return saturating_add(revision, 1);
}

}  // namespace zb::bridge
