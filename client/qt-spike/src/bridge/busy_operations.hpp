#pragma once

// The `busy` flag over long operations that may overlap: each start counts one and each applied
// result takes its own away, so the flag clears only when the last one ends.

class ChatBackend;

namespace zb::bridge {

void begin_busy_operation(ChatBackend& object);
void end_busy_operation(ChatBackend& object);

}  // namespace zb::bridge
