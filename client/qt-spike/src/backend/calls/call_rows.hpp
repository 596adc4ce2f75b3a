#pragma once

// What became of each call shown in a conversation: for every call offer among the loaded
// rows whether it still rings, was answered, declined, given up by its caller or left
// unanswered, and for every hang-up how long the call it ended lasted, judged from the call
// controls of the same call that the rows hold. The texts the rows show follow from it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zb/base/uuid.hpp"
#include "zb/wire/records/local_message.hpp"

namespace zb::backend {

enum class OfferOutcome {
  waiting,    // the offer is live and its call not settled yet
  answered,   // an answer of the call follows the offer
  declined,   // a refusal of the call follows it
  cancelled,  // the caller hung up before anyone answered
  missed,     // the offer lapsed, or the caller's call ended, with no answer
};

// "waiting", "answered", "declined", "cancelled" or "missed".
std::string_view offer_outcome_tag(OfferOutcome outcome);

// One call row's note: the outcome of an offer's call, the length of the call a hang-up ended.
struct CallRowNote {
  Uuid client_event_id;
  std::optional<OfferOutcome> outcome;        // readable call offers only
  std::optional<std::int64_t> duration_s;     // hang-ups of answered calls only
  std::string body;                           // the row's display text
};

// The notes of the call rows among `rows` (oldest first) at the wall-clock time `now_ms`.
// `active_call` is the call this device runs, whose own offer still waits for an answer while
// nothing settled it; an own offer of a call no longer running was not answered.
std::vector<CallRowNote> call_row_notes(std::span<const wire::LocalMessage> rows,
                                        std::int64_t now_ms,
                                        const std::optional<Uuid>& active_call);

// Replaces the display text of each noted row with its note's.
void apply_call_row_notes(std::span<wire::LocalMessage> rows,
                          std::span<const CallRowNote> notes);

}  // namespace zb::backend
