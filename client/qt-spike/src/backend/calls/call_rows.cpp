/*
 * Derives the display text of call rows from the rows themselves. One pass gathers the readable
 * call controls with their positions; each offer is then judged against the controls after it, and
 * each hang-up is paired with an earlier answer of the same call to get a duration. The notes
 * carry message ids rather than positions, so a separate step can write their texts into the rows.
 */
#include "backend/calls/call_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

#include "backend/calls/call_offers.hpp"
#include "zb/wire/records/voice_and_call.hpp"
#include "zb/wire/wire.hpp"

namespace zb::backend {
namespace {

constexpr std::string_view kOwnOfferPrefix = "☎ Исходящий аудиозвонок · ";
constexpr std::string_view kPeerOfferPrefix = "☎ Входящий аудиозвонок · ";
constexpr std::string_view kEndedPrefix = "Звонок завершён · ";

// A call control among the rows: where it stands and when it was sent.
struct ControlRow {
  // Index into the scanned rows; comparing two of these tells which came first.
  std::size_t at = 0;
  wire::CallControlContent control;
  std::int64_t created_at_ms = 0;
};

bool same_call(const wire::CallControlContent& a, const wire::CallControlContent& b) {
  return a.call_id == b.call_id && a.conversation_id == b.conversation_id;
}

// The result keeps row order, which the early stop in `duration_of` relies on.
std::vector<ControlRow> control_rows(std::span<const wire::LocalMessage> rows) {
  std::vector<ControlRow> controls;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const wire::LocalMessage& row = rows[i];
    // The cheap tests on kind and body come first, so that only likely controls are parsed.
    if (!row.content_kind.starts_with("call_") || row.content_kind == kCallOfferKind ||
        !wire::may_hold_record(row.raw_body)) {
      continue;
    }
    if (auto control = wire::read<wire::CallControlContent>(row.raw_body)) {
      controls.push_back({i, std::move(*control), row.created_at_ms});
    }
  }
  return controls;
}

// Precedence is refusal, answer, hang-up, then the state of the call. With an offer at row 3, an
// answer at 5 and a hang-up at 9, the result is `answered`, because the hang-up merely ended an
// accepted call.
OfferOutcome outcome_of(std::size_t at, const wire::CallOfferContent& offer, bool own,
                        std::span<const ControlRow> controls, std::int64_t now_ms,
                        const std::optional<Uuid>& active_call) {
  bool answered = false;
  bool hung_up = false;
  for (const ControlRow& row : controls) {
    if (row.at <= at || !wire::call_control_refers_to(row.control, offer)) continue;
    switch (row.control.action) {
      case wire::CallControlAction::reject:
        // Returns at once, so a refusal wins even over an answer in an earlier row.
        return OfferOutcome::declined;
      case wire::CallControlAction::answer:
        answered = true;
        break;
      case wire::CallControlAction::hangup:
        hung_up = true;
        break;
    }
  }
  if (answered) return OfferOutcome::answered;
  if (hung_up) return OfferOutcome::cancelled;
  const bool running = active_call && *active_call == offer.call_id;
  // A peer's offer this device answered counts as answered before its answer is a row.
  if (running && !own) return OfferOutcome::answered;
  // An own offer waits as long as its call runs here, without regard to its expiry; a peer's offer
  // waits only while it is live.
  const bool rings = own ? running : wire::call_offer_is_live(offer, now_ms);
  return rings ? OfferOutcome::waiting : OfferOutcome::missed;
}

// For a peer's offer, `cancelled` and `missed` read the same: to the callee both are a missed
// call.
std::string_view outcome_text(OfferOutcome outcome, bool own) {
  switch (outcome) {
    case OfferOutcome::waiting:
      return own ? "Ожидаем ответа" : "Ответить";
    case OfferOutcome::answered:
      return "Звонок принят";
    case OfferOutcome::declined:
      return "Звонок отклонён";
    case OfferOutcome::cancelled:
      return own ? "Отменён" : "Пропущенный звонок";
    case OfferOutcome::missed:
      return own ? "Нет ответа" : "Пропущенный звонок";
  }
  return {};
}

// From the call's answer before the hang-up at `at` to that hang-up, in whole seconds.
std::optional<std::int64_t> duration_of(const ControlRow& hangup,
                                        std::span<const ControlRow> controls) {
  // Takes the first answer of the call and stops at the hang-up's own position, so a later answer
  // never counts.
  for (const ControlRow& row : controls) {
    if (row.at >= hangup.at) break;
    if (row.control.action == wire::CallControlAction::answer &&
        same_call(row.control, hangup.control)) {
      // Sent times of 10000 and 75500 ms give 65 s. The two stamps may come from different
      // devices' clocks, so a negative difference becomes 0.
      return std::max<std::int64_t>(0, (hangup.created_at_ms - row.created_at_ms) / 1000);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view offer_outcome_tag(OfferOutcome outcome) {
  switch (outcome) {
    case OfferOutcome::waiting:
      return "waiting";
    case OfferOutcome::answered:
      return "answered";
    case OfferOutcome::declined:
      return "declined";
    case OfferOutcome::cancelled:
      return "cancelled";
    case OfferOutcome::missed:
      return "missed";
  }
  return {};
}

// Notes come out grouped, offers first and hang-ups after them, not in row order.
std::vector<CallRowNote> call_row_notes(std::span<const wire::LocalMessage> rows,
                                        std::int64_t now_ms,
                                        const std::optional<Uuid>& active_call) {
  const std::vector<ControlRow> controls = control_rows(rows);
  std::vector<CallRowNote> notes;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const wire::LocalMessage& row = rows[i];
    if (row.content_kind != kCallOfferKind || !wire::may_hold_record(row.raw_body)) continue;
    const auto offer = wire::read<wire::CallOfferContent>(row.raw_body);
    // An unreadable offer gets no note, so its row keeps the body it had.
    if (!offer) continue;
    const OfferOutcome outcome = outcome_of(i, *offer, row.own, controls, now_ms, active_call);
    notes.push_back({row.client_event_id, outcome, std::nullopt,
                     fmt::format("{}{}", row.own ? kOwnOfferPrefix : kPeerOfferPrefix,
                                 outcome_text(outcome, row.own))});
  }
  for (const ControlRow& control : controls) {
    if (control.control.action != wire::CallControlAction::hangup) continue;
    const auto duration = duration_of(control, controls);
    // A hang-up with no earlier answer among the rows gets no note; if the call was never
    // answered, the offer's own note tells the outcome.
    if (!duration) continue;
    // 65 s shows as "01:05". Minutes are not carried into hours: 3725 s shows as "62:05".
    notes.push_back({rows[control.at].client_event_id, std::nullopt, duration,
                     fmt::format("{}{:02}:{:02}", kEndedPrefix, *duration / 60, *duration % 60)});
  }
  return notes;
}

void apply_call_row_notes(std::span<wire::LocalMessage> rows, std::span<const CallRowNote> notes) {
  for (const CallRowNote& note : notes) {
    // Looked up by id, so the rows may have moved since the notes were made; a note whose row is
    // absent is skipped.
    const auto row = std::ranges::find(rows, note.client_event_id,
                                       &wire::LocalMessage::client_event_id);
    if (row != rows.end()) row->body = note.body;
  }
}

}  // namespace zb::backend
