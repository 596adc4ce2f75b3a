#pragma once

// The call offer that rings: the newest live offer of another device that no later call
// control of the same call and conversation has settled, found among the selected
// conversation's rows or among the newest numbered events of every conversation.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "zb/base/uuid.hpp"
#include "zb/store/call_events.hpp"
#include "zb/wire/records/local_message.hpp"
#include "zb/wire/records/voice_and_call.hpp"

namespace zb::backend {

inline constexpr std::string_view kCallOfferKind = "call_offer";

struct RingingOffer {
  Uuid client_event_id;  // the message that carries the offer
  Uuid conversation_id;  // the conversation it was stored in
  Uuid sender_device_id;  // the device that rings, which an answer goes to
  wire::CallOfferContent offer;
};

// Among `page` (oldest first, of the conversation `conversation_id`) at the wall-clock time
// `now_ms`.
std::optional<RingingOffer> latest_call_offer(std::span<const wire::LocalMessage> page,
                                              const Uuid& conversation_id, std::int64_t now_ms);

// Among `events` (newest first, as the store lists them); an event sent by `own_device` is
// never an offer to this device.
std::optional<RingingOffer> latest_call_offer(std::span<const store::RecentCallEvent> events,
                                              const Uuid& own_device, std::int64_t now_ms);

}  // namespace zb::backend
