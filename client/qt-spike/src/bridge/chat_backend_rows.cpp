// ChatBackend's readers of the selected conversation's message rows: one field or one derived
// text of the row at an index. A negative index reads row 0; past the end a reader gives its
// empty value.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "backend/messages/markdown_cache.hpp"
#include "backend/messages/message_row_keys.hpp"
#include "backend/messages/message_rows.hpp"
#include "backend/messages/message_text.hpp"
#include "backend/text/html_escape.hpp"
#include "backend/text/mojibake.hpp"
#include "backend/text/safe_url.hpp"
#include "backend/times/message_times.hpp"
#include "bridge/backend_environment.hpp"
#include "bridge/boundary.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/failure_guard.hpp"
#include "zb/store/voice_transcripts.hpp"

namespace {

using zb::bridge::to_interface_text;
using zb::wire::LocalMessage;

// Gives a pointer into `message_rows`, not a copy, so it holds only until that vector is next
// changed; the readers use it within the one call. Null stands for every index that names no row,
// such as 3 with three rows loaded, or any index at all while the list is empty.
const LocalMessage* row_of(const zb::bridge::ChatBackendState& state, std::int32_t index) {
  const auto row = zb::bridge::row_at(index, state.message_rows.size());
  return row ? &state.message_rows[*row] : nullptr;
}

// A missing row answers false, so callers can pass the result of `row_of` on without testing it
// first.
bool kind_starts_with(const LocalMessage* row, std::string_view prefix) {
  return row != nullptr && row->content_kind.starts_with(prefix);
}

bool kind_is(const LocalMessage* row, std::string_view kind) {
  return row != nullptr && row->content_kind == kind;
}

// The text that `read` makes of the row at `index`, or "" without a row.
template <class Read>
QString row_text(std::string_view label, const zb::bridge::ChatBackendState& state,
                 std::int32_t index, Read&& read) {
  // `read` runs only for a row that exists, so the readers passed in here need no null check of
  // their own, and both the lookup and the conversion happen inside the guard. A reader returns
  // backend text; the conversion to QString is made once, here.
  return zb::bridge::run_guarded(label, [&] {
    const LocalMessage* row = row_of(state, index);
    return row ? to_interface_text(read(*row)) : QString();
  });
}

}  // namespace

QString ChatBackend::message_at(std::int32_t index) const {
  // The repair is applied to the text on its way out and leaves the row as it is.
  // `message_plain_text` and `message_markdown_source` start from the same `message_text` without
  // this step, so their text can differ from this one.
  return row_text(ZB_BACKEND_ENTRY("message_at"), *state_, index,
                  [](const LocalMessage& row) {
                    return zb::text::repair_mojibake(zb::backend::message_text(row));
                  });
}

// The plain flags are read straight from the row, outside the guard. False therefore means either
// that the flag is clear or that there is no such row.
bool ChatBackend::message_is_own(std::int32_t index) const {
  const LocalMessage* row = row_of(*state_, index);
  return row != nullptr && row->own;
}

bool ChatBackend::message_is_pending(std::int32_t index) const {
  const LocalMessage* row = row_of(*state_, index);
  return row != nullptr && row->pending;
}

bool ChatBackend::message_is_failed(std::int32_t index) const {
  const LocalMessage* row = row_of(*state_, index);
  return row != nullptr && row->failed;
}

// A row without a stored error and an index without a row both give an empty text, so this alone
// does not tell whether the row exists or has failed; `message_is_failed` reads its own flag.
QString ChatBackend::message_send_error(std::int32_t index) const {
  return row_text(ZB_BACKEND_ENTRY("message_send_error"), *state_, index,
                  [](const LocalMessage& row) { return row.last_error.value_or(""); });
}

// Compares the whole kind, so a longer kind that merely begins with "voice" is not a voice note.
bool ChatBackend::message_is_voice(std::int32_t index) const {
  return kind_is(row_of(*state_, index), "voice");
}

bool ChatBackend::message_is_attachment(std::int32_t index) const {
  return kind_is(row_of(*state_, index), "attachment");
}

bool ChatBackend::message_has_reply(std::int32_t index) const {
  return zb::bridge::run_guarded(ZB_BACKEND_ENTRY("message_has_reply"), [&] {
    const LocalMessage* row = row_of(*state_, index);
    // Asks the row alone whether it names a target. The answer can be true while the quoted
    // message is not among the loaded rows.
    return row != nullptr && zb::backend::reply_target_id(*row).has_value();
  });
}

QString ChatBackend::message_reply_excerpt(std::int32_t index) const {
  return row_text(ZB_BACKEND_ENTRY("message_reply_excerpt"), *state_, index,
                  [&](const LocalMessage& row) {
                    // The whole loaded page goes along with the row, because the quoted message is
                    // a different row from the one that quotes it.
                    return zb::backend::reply_excerpt(state_->message_rows, row);
                  });
}

QString ChatBackend::message_attachment_name(std::int32_t index) const {
  return row_text(ZB_BACKEND_ENTRY("message_attachment_name"), *state_, index,
                  &zb::backend::attachment_display_name);
}

QString ChatBackend::message_attachment_size(std::int32_t index) const {
  return row_text(ZB_BACKEND_ENTRY("message_attachment_size"), *state_, index,
                  &zb::backend::attachment_size_text);
}

QString ChatBackend::message_attachment_mime(std::int32_t index) const {
  return row_text(ZB_BACKEND_ENTRY("message_attachment_mime"), *state_, index,
                  [](const LocalMessage& row) {
                    // The view is built for this call and belongs to it, so its text can be moved
                    // out without touching the row. A row that yields no view gives an empty text.
                    auto view = zb::backend::attachment_view_of(row);
                    return view ? std::move(view->mime) : std::string();
                  });
}

QString ChatBackend::message_attachment_media_kind(std::int32_t index) const {
  return row_text(ZB_BACKEND_ENTRY("message_attachment_media_kind"), *state_, index,
                  [](const LocalMessage& row) {
                    auto view = zb::backend::attachment_view_of(row);
                    return view ? std::move(view->media_kind) : std::string();
                  });
}

// The content's own preview, else the one made from the staged copy of a queued file.
QString ChatBackend::message_attachment_thumbnail_data_url(std::int32_t index) const {
  // The sources are tried from the cheapest on: the preview the content carries, then the one made
  // for a queued file, which needs the open store. Each early exit returns a std::string, because
  // the lambda's return type is deduced and all its returns must agree.
  return row_text(ZB_BACKEND_ENTRY("message_attachment_thumbnail_data_url"), *state_, index,
                  [&](const LocalMessage& row) {
                    auto view = zb::backend::attachment_view_of(row);
                    if (!view) return std::string();
                    if (view->thumbnail_data_url) return std::move(*view->thumbnail_data_url);
                    if (!state_->store) return std::string();
                    // The preview is asked for by the message's own id, not by its row position,
                    // which a reload can shift.
                    return state_->queued_thumbnails.data_url(*state_->store,
                                                              row.client_event_id, view->mime);
                  });
}

bool ChatBackend::message_is_call_offer(std::int32_t index) const {
  return kind_is(row_of(*state_, index), zb::backend::kCallOfferKind);
}

// Wider than `message_is_call_offer`, which wants one exact kind: any kind that begins with
// "call_" counts. The underscore belongs to the test, so a bare "call" does not pass.
bool ChatBackend::message_is_call_event(std::int32_t index) const {
  return kind_starts_with(row_of(*state_, index), "call_");
}

namespace {

// The note the last reload made of the row at `index`, when it is a call row it judged.
const zb::backend::CallRowNote* call_note_of(const zb::bridge::ChatBackendState& state,
                                            std::int32_t index) {
  const LocalMessage* row = row_of(state, index);
  if (row == nullptr || !row->content_kind.starts_with("call_")) return nullptr;
  // The notes cover call rows only, so their positions do not match row positions, and the lookup
  // goes by message id. With two text rows followed by one call, the note of row 2 is the first in
  // the list. The result points into `call_row_notes` and must not be kept past a reload, which
  // judges the calls anew.
  const auto note = std::ranges::find(state.call_row_notes, row->client_event_id,
                                      &zb::backend::CallRowNote::client_event_id);
  return note != state.call_row_notes.end() ? &*note : nullptr;
}

}  // namespace

QString ChatBackend::message_call_outcome(std::int32_t index) const {
  return zb::bridge::run_guarded(ZB_BACKEND_ENTRY("message_call_outcome"), [&] {
    // Empty in three cases that look alike to the caller: no row or not a call, a call without a
    // note, and a note that holds no outcome.
    const zb::backend::CallRowNote* note = call_note_of(*state_, index);
    return note && note->outcome
               ? to_interface_text(zb::backend::offer_outcome_tag(*note->outcome))
               : QString();
  });
}

std::int32_t ChatBackend::message_call_duration(std::int32_t index) const {
  return zb::bridge::run_guarded(ZB_BACKEND_ENTRY("message_call_duration"), [&] {
    const zb::backend::CallRowNote* note = call_note_of(*state_, index);
    // -1 marks an unknown duration, which keeps 0 free for a call that lasted no full second. The
    // type is spelled out so that both returns of the lambda deduce the same one.
    if (!note || !note->duration_s) return std::int32_t{-1};
    // The stored seconds are 64 bits wide and are capped before the cast: 3000000000 becomes
    // 2147483647 instead of turning into an unrelated, possibly negative number.
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(*note->duration_s, std::numeric_limits<std::int32_t>::max()));
  });
}

std::int32_t ChatBackend::message_voice_peak(std::int32_t index, std::int32_t bar) const {
  return zb::bridge::run_guarded(ZB_BACKEND_ENTRY("message_voice_peak"), [&] {
    const auto row = zb::bridge::row_at(index, state_->message_rows.size());
    // The position passed on is the one `row_at` settled, not the raw index, so -1 arrives as 0
    // together with row 0. Past the end the row is null and the position 0. `bar` goes through
    // unchecked, so its range is for `voice_peak` to judge.
    return zb::backend::voice_peak(row ? &state_->message_rows[*row] : nullptr, row.value_or(0),
                                   bar);
  });
}

QString ChatBackend::message_event_id(std::int32_t index) const {
  return row_text(ZB_BACKEND_ENTRY("message_event_id"), *state_, index,
                  [](const LocalMessage& row) { return row.client_event_id.to_string(); });
}

QString ChatBackend::message_transcript(std::int32_t index) const {
  return row_text(
      ZB_BACKEND_ENTRY("message_transcript"), *state_, index, [&](const LocalMessage& row) {
        // Transcripts live in the store and not in the row, so without an open store there is none
        // to read. Each call that gets past this reads the store again; no copy is held here.
        if (!state_->store) return std::string();
        auto transcript = zb::store::load_voice_transcript(*state_->store, row.client_event_id);
        // Two layers are opened in turn: whether the read succeeded, then whether the message has
        // a transcript. A failed read and a missing transcript both come out as an empty text.
        return transcript && *transcript ? std::move(**transcript) : std::string();
      });
}

bool ChatBackend::message_is_edited(std::int32_t index) const {
  const LocalMessage* row = row_of(*state_, index);
  return row != nullptr && row->edited;
}

QString ChatBackend::message_sender_id(std::int32_t index) const {
  return row_text(ZB_BACKEND_ENTRY("message_sender_id"), *state_, index,
                  [](const LocalMessage& row) { return row.sender_device_id.to_string(); });
}

double ChatBackend::message_created_at_ms(std::int32_t index) const {
  const LocalMessage* row = row_of(*state_, index);
  // QML numbers are doubles, which hold whole numbers exactly up to 2^53; present-day millisecond
  // times, around 1.7e12, are far below that. A missing row gives 0, the same value as a row
  // stamped with the epoch itself.
  return row ? static_cast<double>(row->created_at_ms) : 0.0;
}

QString ChatBackend::message_content_kind(std::int32_t index) const {
  return row_text(ZB_BACKEND_ENTRY("message_content_kind"), *state_, index,
                  [](const LocalMessage& row) { return row.content_kind; });
}

// Until its rendering arrives a row shows its body as literal text.
QString ChatBackend::message_markdown_html(std::int32_t index) const {
  return zb::bridge::run_guarded(ZB_BACKEND_ENTRY("message_markdown_html"), [&] {
    const LocalMessage* row = row_of(*state_, index);
    if (row == nullptr) return QString();
    const auto* rendered = zb::backend::markdown_entry(state_->markdown_cache, *row);
    // The fallback must be escaped, since the caller treats the result as HTML: a body that
    // contains "<b>" has to show those characters and not turn bold. The rendered entry is HTML
    // already, and escaping it again would show its tags as text. The byte limit applies to the
    // fallback, where the body has not been through the renderer.
    return rendered ? zb::bridge::to_interface_text_of_valid(rendered->html)
                    : to_interface_text(zb::text::text_as_html(
                          zb::backend::message_text(*row), zb::text::HtmlEscape::quotes_too,
                          zb::text::kMaxRenderedHtmlBytes));
  });
}

QString ChatBackend::message_plain_text(std::int32_t index) const {
  return zb::bridge::run_guarded(ZB_BACKEND_ENTRY("message_plain_text"), [&] {
    const LocalMessage* row = row_of(*state_, index);
    if (row == nullptr) return QString();
    const auto* rendered = zb::backend::markdown_entry(state_->markdown_cache, *row);
    // Until the rendering is there, the unrendered message text stands in, with its Markdown
    // marks: "**hi**" keeps its asterisks. The same index can therefore give another text once the
    // cache holds the row.
    return rendered ? zb::bridge::to_interface_text_of_valid(rendered->plain_text)
                    : to_interface_text(zb::backend::message_text(*row));
  });
}

QString ChatBackend::message_markdown_source(std::int32_t index) const {
  return row_text(ZB_BACKEND_ENTRY("message_markdown_source"), *state_, index,
                  [](const LocalMessage& row) {
                    // Other kinds can have a `message_text` too, but it is no Markdown that a user
                    // wrote, so they give an empty source.
                    return row.content_kind == zb::backend::kTextKind
                               ? zb::backend::message_text(row)
                               : std::string();
                  });
}

QString ChatBackend::message_time(std::int32_t index) const {
  return row_text(ZB_BACKEND_ENTRY("message_time"), *state_, index, [](const LocalMessage& row) {
    return zb::backend::message_time_text(row.created_at_ms);
  });
}

QString ChatBackend::message_day_label(std::int32_t index) const {
  // The label depends on the row above as well as on the row itself: row 5 is compared with row 4,
  // while index 0, or a negative one that reads row 0, has no predecessor. The access at index - 1
  // stays in range because this lambda runs only once the index was found to name a row.
  return row_text(ZB_BACKEND_ENTRY("message_day_label"), *state_, index,
                  [&](const LocalMessage& row) {
                    // The row before, for an index past 0 as the interface gave it.
                    const std::optional<std::int64_t> previous =
                        index > 0 ? std::optional(state_->message_rows[
                                        static_cast<std::size_t>(index) - 1].created_at_ms)
                                  : std::nullopt;
                    // The clock is read at each call, and the language just below likewise, so the
                    // label of an unchanged row can change. `update_language` raises the
                    // transcript revision to have such texts read again.
                    const std::int64_t now_ms =
                        zb::now_unix_ms(*zb::bridge::backend_environment().wall_clock);
                    return zb::backend::message_day_label(
                        row.created_at_ms, previous, now_ms,
                        zb::bridge::to_backend_text(language()));
                  });
}

bool ChatBackend::is_safe_external_link(const QString& link) const {
  // Gives a verdict only; the link is neither changed nor opened here.
  return zb::bridge::run_guarded(ZB_BACKEND_ENTRY("is_safe_external_link"), [&] {
    return zb::text::is_safe_external_url(zb::bridge::to_backend_text(link));
  });
}

QString ChatBackend::message_row_keys() const {
  return zb::bridge::run_guarded(ZB_BACKEND_ENTRY("message_row_keys"), [&] {
    zb::bridge::ChatBackendState& state = *state_;
    // Has to come before the generation is compared: this call brings the keys up to date with the
    // rows and the rendered Markdown, and the generation read afterwards is the one that belongs
    // to this text.
    const std::string& keys = state.row_keys.keys(state.message_rows, state.markdown_cache);
    // Plain ASCII by construction. An unchanged text is handed out again as the same string.
    if (state.row_keys.generation() != state.row_keys_text_generation) {
      state.row_keys_text = QString::fromLatin1(keys);
      state.row_keys_text_generation = state.row_keys.generation();
    }
    return state.row_keys_text;
  });
}

QString ChatBackend::message_row_key_changes(double since) const {
  return zb::bridge::run_guarded(ZB_BACKEND_ENTRY("message_row_key_changes"), [&] {
    zb::bridge::ChatBackendState& state = *state_;
    // Called for its effect, and the returned text is dropped. Without it `changes_since` would
    // answer from the rows as they were at the last call.
    state.row_keys.keys(state.message_rows, state.markdown_cache);
    // A value that names no generation, negative or not whole, is answered with every entry.
    const bool named = since >= 0 && since <= 9007199254740992.0 && std::floor(since) == since;
    // The bound 9007199254740992 is 2^53, beyond which a double no longer holds every whole
    // number. So 7 passes as 7, while -1, 2.5 and NaN, which fails every comparison, become the
    // largest 64-bit value. The test also has to precede the cast, as converting a negative or too
    // large double to an unsigned integer is undefined.
    const std::uint64_t generation =
        named ? static_cast<std::uint64_t>(since) : std::numeric_limits<std::uint64_t>::max();
    return QString::fromLatin1(state.row_keys.changes_since(generation));
  });
}
