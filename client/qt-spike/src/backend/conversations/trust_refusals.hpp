#pragma once

// What the interface says about a conversation whose roster the trust checks refused in part:
// the one reader of the stored refusals for the backend.

#include <optional>
#include <string>
#include <string_view>

#include "zb/base/uuid.hpp"
#include "zb/store/local_store.hpp"

namespace zb::backend {

// The chat header's line while a refusal of the conversation stands.
inline constexpr std::string_view kTrustRefusalLine =
    "Устройство собеседника не прошло проверку · сообщения ему не отправляются";

// Whether a device or an account of the conversation's roster was refused and has not been
// verified by a later roster of it. A store that cannot be read counts as a refusal: nothing
// is known to have reached every device.
bool has_trust_refusal(const store::LocalStore& store, const Uuid& conversation_id);

// The status of a message that did not go out while a refusal of its conversation stands: the
// refusal line, in the words the chat header shows, since the refusal is what holds it (the
// delivery pass keeps a row queued rather than post it for the own account's devices alone).
// None when no refusal stands or the message's row waits only for the network.
std::optional<std::string> held_by_trust_status(const store::LocalStore& store,
                                                const Uuid& conversation_id,
                                                const Uuid& client_event_id);

}  // namespace zb::backend
