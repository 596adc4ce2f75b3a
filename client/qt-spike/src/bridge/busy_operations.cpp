/*
 * Counts the running operations in the backend state and sets `busy` from that count.
 */
#include "bridge/busy_operations.hpp"

#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"

namespace zb::bridge {

void begin_busy_operation(ChatBackend& object) {
  std::int32_t& running = object.backend_state().busy_operations;
  ++running;
  object.setBusy(true);
}

void end_busy_operation(ChatBackend& object) {
  std::int32_t& running = object.backend_state().busy_operations;
  // Stops at 0: from -1, two starts would give 1, and the first end would clear `busy` with one
  // operation still running.
  if (running > 0) --running;
  object.setBusy(running > 0);
}

}  // namespace zb::bridge
