#pragma once

// The trust chains of other accounts as the members of a conversation see them, and the
// delivery roster that the server hands out and holds senders to.

#include "conversations.hpp"
#include "server_state.hpp"

namespace zb::devserver {

// The roster a test planted for the conversation and `caller`, else the one computed from its
// members.
Checked<wire::DeliveryRoster> served_delivery_roster(ServerState& state,
                                                     const ConversationRow& conversation,
                                                     const Uuid& caller);

// Whether the roster served to `caller` in the conversation is a planted one; a sender may then
// leave out devices that it did not trust.
bool roster_is_planted(const ServerState& state, const Uuid& conversation_id, const Uuid& caller);

}  // namespace zb::devserver
