#pragma once

// The trust chains of other accounts as the members of a conversation see them, and the
// delivery roster that the server hands out and holds senders to.

#include "conversations.hpp"
#include "server_state.hpp"

namespace zb::devserver {

// The roster a test planted for the conversation, else the one computed from its members.
Checked<wire::DeliveryRoster> served_delivery_roster(ServerState& state,
                                                     const ConversationRow& conversation);

// Whether the served roster of the conversation is a planted one; a sender may then leave out
// devices that it did not trust.
bool roster_is_planted(const ServerState& state, const Uuid& conversation_id);

}  // namespace zb::devserver
