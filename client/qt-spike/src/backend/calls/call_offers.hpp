#pragma once

// The call offer that rings: the newest live offer of another device that no later call
// control of the same call and conversation has settled, found among the selected
// conversation's rows or among the newest numbered events of every conversation.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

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

// The offers this device declined, answered or ended, by the message that carries each: they
// never ring again, whatever the store still holds, until their life has passed.
class SettledOffers {
 public:
  void add(const Uuid& client_event_id, std::int64_t expires_at_ms);
  bool holds(const Uuid& client_event_id) const;
  // Forgets the offers that expired by `now_ms`: they can no longer ring anyway.
  void forget_expired(std::int64_t now_ms);

 private:
  std::vector<std::pair<Uuid, std::int64_t>> offers_;  // message, expiry
};

// Among `page` (oldest first, of the conversation `conversation_id`) at the wall-clock time
// `now_ms`; an offer that `settled` holds never rings.
std::optional<RingingOffer> latest_call_offer(std::span<const wire::LocalMessage> page,
                                              const Uuid& conversation_id, std::int64_t now_ms,
                                              const SettledOffers& settled = {});

// Among `events` (newest first, as the store lists them); an event sent by `own_device` is
// never an offer to this device.
std::optional<RingingOffer> latest_call_offer(std::span<const store::RecentCallEvent> events,
                                              const Uuid& own_device, std::int64_t now_ms,
                                              const SettledOffers& settled = {});

}  // namespace zb::backend
