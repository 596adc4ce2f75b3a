/*
 * Finds the offer that should ring by one backward walk, newest event first, shared by two
 * sources: the rows of one conversation and the recent events of all. Each source is adapted by a
 * lambda that presents its element as a common view, so the walk knows nothing of storage order or
 * ownership rules. Offers settled on this device are kept apart by message id and suppress an
 * offer even when no control for it is among the events.
 */
#include "backend/calls/call_offers.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "zb/wire/wire.hpp"

namespace zb::backend {
namespace {

// Borrows from the row or event it was built from, so it must not outlive that element; the result
// copies the ids out.
struct CallEventView {
  bool own;
  std::string_view content_kind;
  std::span<const std::uint8_t> body;
  const Uuid& client_event_id;
  const Uuid& conversation_id;
  const Uuid& sender_device_id;
};

// Yields nothing for an own event, another content kind, an unreadable body or an offer no longer
// live at `now_ms`.
std::optional<wire::CallOfferContent> live_offer(const CallEventView& event, std::int64_t now_ms) {
  if (event.own || event.content_kind != kCallOfferKind) return std::nullopt;
  auto offer = wire::read<wire::CallOfferContent>(event.body);
  if (!offer || !wire::call_offer_is_live(*offer, now_ms)) return std::nullopt;
  return std::move(*offer);
}

// Walks from the newest event (`count` of them, `event_at(0)` the newest) and remembers every
// control passed, so that each offer is judged against the controls that came after it.
template <class EventAt>
std::optional<RingingOffer> newest_unsettled(std::size_t count, EventAt&& event_at,
                                             std::int64_t now_ms, const SettledOffers& here) {
  // Since the walk runs backwards, this holds exactly the readable controls newer than the event
  // being looked at.
  std::vector<wire::CallControlContent> later_controls;
  for (std::size_t i = 0; i < count; ++i) {
    const CallEventView event = event_at(i);
    // Most rows are plain text, which holds neither an offer nor a control.
    if (!wire::may_hold_record(event.body)) continue;
    if (auto offer = live_offer(event, now_ms)) {
      const bool settled =
          here.holds(event.client_event_id) ||
          std::ranges::any_of(later_controls, [&](const wire::CallControlContent& control) {
            return wire::call_control_refers_to(control, *offer);
          });
      if (!settled) {
        return RingingOffer{event.client_event_id, event.conversation_id, event.sender_device_id,
                            std::move(*offer)};
      }
      // A settled offer does not end the search: an older one of another call may still ring.
      continue;
    }
    // `own` is not tested here, so a control sent from this device settles an offer just as the
    // peer's does.
    if (auto control = wire::read<wire::CallControlContent>(event.body)) {
      later_controls.push_back(std::move(*control));
    }
  }
  return std::nullopt;
}

}  // namespace

void SettledOffers::add(const Uuid& client_event_id, std::int64_t expires_at_ms) {
  // A repeated id keeps its first expiry.
  if (!holds(client_event_id)) offers_.emplace_back(client_event_id, expires_at_ms);
}

bool SettledOffers::holds(const Uuid& client_event_id) const {
  return std::ranges::any_of(offers_,
                             [&](const auto& offer) { return offer.first == client_event_id; });
}

void SettledOffers::forget_expired(std::int64_t now_ms) {
  std::erase_if(offers_, [&](const auto& offer) { return offer.second <= now_ms; });
}

std::optional<RingingOffer> latest_call_offer(std::span<const wire::LocalMessage> page,
                                              const Uuid& conversation_id, std::int64_t now_ms,
                                              const SettledOffers& settled) {
  return newest_unsettled(
      page.size(),
      [&](std::size_t i) {
        // Reverses the oldest-first page: with 3 rows, `i` = 0 reads page[2] and `i` = 2 reads
        // page[0].
        const wire::LocalMessage& row = page[page.size() - 1 - i];
        return CallEventView{row.own,          row.content_kind,    row.raw_body,
                             row.client_event_id, conversation_id, row.sender_device_id};
      },
      now_ms, settled);
}

std::optional<RingingOffer> latest_call_offer(std::span<const store::RecentCallEvent> events,
                                              const Uuid& own_device, std::int64_t now_ms,
                                              const SettledOffers& settled) {
  return newest_unsettled(
      events.size(),
      [&](std::size_t i) {
        const store::RecentCallEvent& event = events[i];
        // Events carry no `own` flag here, so it is derived from the sending device.
        return CallEventView{event.sender_device_id == own_device, event.content_kind,
                             event.plaintext, event.client_event_id, event.conversation_id,
                             event.sender_device_id};
      },
      now_ms, settled);
}

}  // namespace zb::backend
