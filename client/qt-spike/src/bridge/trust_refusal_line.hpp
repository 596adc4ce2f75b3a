#pragma once

// The chat header's presence line while a device of the selected conversation is refused by
// the trust checks.

class ChatBackend;

namespace zb::bridge {

// Shows the refusal line in place of the peer's presence while a refusal of the selected
// conversation stands; once none does, the presence is asked for again.
void show_trust_refusal(ChatBackend& object);

}  // namespace zb::bridge
