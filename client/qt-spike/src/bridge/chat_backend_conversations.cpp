// ChatBackend and the sidebar: the conversation rows read by index, the search, selecting a
// conversation with the list position saved for it, marking what was read, renaming, and the
// saved-messages conversation that lives on this device only.

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <string_view>

#include "backend/conversations/saved_position.hpp"
#include "backend/messages/message_rows.hpp"
#include "backend/text/mojibake.hpp"
#include "backend/times/message_times.hpp"
#include "bridge/backend_environment.hpp"
#include "bridge/boundary.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/failure_guard.hpp"
#include "bridge/saved_messages.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/store/conversations.hpp"
#include "zb/store/local_account.hpp"

namespace {

using zb::bridge::ChatBackendState;
using zb::bridge::to_backend_text;
using zb::bridge::to_interface_text;
using zb::store::ConversationSummary;

constexpr std::string_view kSavedMessagesTitle = "Избранное";
constexpr std::string_view kSavedMessagesFailed = "Не удалось открыть Избранное: ";
constexpr std::string_view kRenamed = "Имя контакта изменено";
constexpr std::string_view kRenameFailed = "Не удалось переименовать: ";
// open_saved_messages does not load a saved position as select_conversation does, so it sets its
// page limit from this value.
constexpr std::uint64_t kSavedMessagesPageLimit = 50;

// The pointer refers into conversation_rows and is good only until the rows are reloaded; it is
// null when row_at finds no row for the index.
const ConversationSummary* conversation_of(const ChatBackendState& state, std::int32_t index) {
  const auto row = zb::bridge::row_at(index, state.conversation_rows.size());
  return row ? &state.conversation_rows[*row] : nullptr;
}

// The common frame of the text getters: the lookup and the read both run inside the guard, and an
// index without a row gives an empty QString without calling the read.
template <class Read>
QString conversation_text(std::string_view label, const ChatBackendState& state,
                          std::int32_t index, Read&& read) {
  return zb::bridge::run_guarded(label, [&] {
    const ConversationSummary* row = conversation_of(state, index);
    return row ? to_interface_text(read(*row)) : QString();
  });
}

std::int64_t now_ms() { return zb::now_unix_ms(*zb::bridge::backend_environment().wall_clock); }

// A moment as a UTC date-time record, for the creation time the store keeps.
zb::wire::DateTime utc_date_time(std::int64_t unix_ms) {
  namespace chrono = std::chrono;
  // Splits the moment into a whole day and the time within it. For example, 86401250 ms gives day
  // 1, 2 January 1970, and 00:00:01.250.
  const chrono::sys_time<chrono::milliseconds> moment{chrono::milliseconds(unix_ms)};
  // Rounds down, not toward zero, so the time of day is never negative: -1 ms becomes 31 December
  // 1969, 23:59:59.999.
  const auto day = chrono::floor<chrono::days>(moment);
  const chrono::year_month_day date{day};
  const chrono::hh_mm_ss time{moment - day};
  return {static_cast<int>(date.year()),
          static_cast<int>(static_cast<unsigned>(date.month())),
          static_cast<int>(static_cast<unsigned>(date.day())),
          static_cast<int>(time.hours().count()),
          static_cast<int>(time.minutes().count()),
          static_cast<int>(time.seconds().count()),
          static_cast<std::uint32_t>(time.subseconds().count() * 1'000'000),
          0};
}

}  // namespace

QString ChatBackend::conversation_id_at(std::int32_t index) const {
  return conversation_text(ZB_BACKEND_ENTRY("conversation_id_at"), *state_, index,
                           [](const ConversationSummary& row) {
                             return row.conversation_id.to_string();
                           });
}

QString ChatBackend::conversation_title_at(std::int32_t index) const {
  return conversation_text(ZB_BACKEND_ENTRY("conversation_title_at"), *state_, index,
                           [](const ConversationSummary& row) { return row.title; });
}

QString ChatBackend::conversation_preview_at(std::int32_t index) const {
  return conversation_text(ZB_BACKEND_ENTRY("conversation_preview_at"), *state_, index,
                           [](const ConversationSummary& row) {
                             // The repair runs first, so that the single line is made from the
                             // corrected characters and not from the garbled ones.
                             return zb::backend::plain_line(zb::text::repair_mojibake(row.preview));
                           });
}

QString ChatBackend::conversation_peer_id_at(std::int32_t index) const {
  return conversation_text(ZB_BACKEND_ENTRY("conversation_peer_id_at"), *state_, index,
                           [&](const ConversationSummary& row) {
                             if (!state_->store) return std::string();
                             // The row does not supply the peer, so each call asks the store. No
                             // store, a failed read and a conversation without a single peer all
                             // give empty text.
                             const auto peer = zb::store::conversation_peer_device(
                                 *state_->store, row.conversation_id);
                             return peer && *peer ? (*peer)->to_string() : std::string();
                           });
}

std::int32_t ChatBackend::conversation_unread_at(std::int32_t index) const {
  const ConversationSummary* row = conversation_of(*state_, index);
  if (row == nullptr) return 0;
  // Limited before the narrowing cast: an unread count of 3000000000 is reported as 2147483647 and
  // not as a negative number.
  return static_cast<std::int32_t>(std::min<std::uint64_t>(
      row->unread_count, std::numeric_limits<std::int32_t>::max()));
}

QString ChatBackend::conversation_time_at(std::int32_t index) const {
  return conversation_text(ZB_BACKEND_ENTRY("conversation_time_at"), *state_, index,
                           [](const ConversationSummary& row) {
                             // The text depends on the current time as well as on the last
                             // activity, so the same row can read differently when it is asked for
                             // later.
                             return zb::backend::conversation_time_text(row.last_activity_ms,
                                                                        now_ms());
                           });
}

void ChatBackend::search_conversations(const QString& query) {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("search_conversations"), [&] {
    // Stored before the reload, which takes no argument and can learn of the query only through
    // the state.
    state_->conversation_query = to_backend_text(query);
    reload_selected_conversation();
  });
}

void ChatBackend::select_conversation(std::int32_t index) {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("select_conversation"), [&] {
    ChatBackendState& state = *state_;
    const ConversationSummary* row = conversation_of(state, index);
    if (row == nullptr) return;
    // Copied out of the row, because the reload below may replace the rows the pointer refers
    // into.
    const zb::Uuid chosen = row->conversation_id;
    // Without a store the position is parsed from nothing, which gives the same result type, so
    // the code below needs no separate case.
    const zb::backend::SavedPosition position =
        state.store ? zb::backend::load_saved_position(*state.store, chosen)
                    : zb::backend::parse_saved_position(std::nullopt);
    // The limit, target and offset go into the state together with the selection and before the
    // reload. The saved limit lets a list that had grown load to the same length, so that the
    // target row can be among its rows.
    state.page_limit = position.page_limit;
    state.restore_target = position.target;
    state.restore_offset = position.offset;
    state.selected_conversation = chosen;
    reload_selected_conversation();
    refresh_presence();
  });
}

void ChatBackend::save_message_position(std::int32_t index, bool at_bottom, double offset) {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("save_message_position"), [&] {
    ChatBackendState& state = *state_;
    if (!state.selected_conversation) return;
    const auto row = zb::bridge::row_at(index, state.message_rows.size());
    // At the bottom, or when the index names no row, the end marker is saved. Otherwise the row is
    // saved by its event identifier, since an index shifts when rows are added, along with the
    // page limit and the offset.
    const std::string value =
        at_bottom || !row
            ? std::string(zb::backend::kSavedAtEnd)
            : zb::backend::saved_position_text(state.message_rows[*row].client_event_id,
                                               state.page_limit, offset);
    if (state.store) {
      // A position that does not reach the disk only costs the place in the next run.
      (void)zb::store::set_client_metadata(
          *state.store, zb::backend::saved_position_key(*state.selected_conversation), value);
    }
    // The text is parsed back instead of copying the arguments, so the position in memory is the
    // one a later load of the same text would give. This happens even without a store.
    const zb::backend::SavedPosition saved = zb::backend::parse_saved_position(value);
    state.restore_target = saved.target;
    state.restore_offset = saved.offset;
  });
}

// Gives -1 both when nothing is to be restored and when the target row is not among the loaded
// ones. A target in the third row gives 2.
std::int32_t ChatBackend::restore_message_index() const {
  const ChatBackendState& state = *state_;
  if (!state.restore_target) return -1;
  const auto found = std::ranges::find_if(state.message_rows, [&](const auto& row) {
    return row.client_event_id == *state.restore_target;
  });
  if (found == state.message_rows.end()) return -1;
  return zb::bridge::row_count(static_cast<std::size_t>(found - state.message_rows.begin()));
}

double ChatBackend::restore_message_offset() const { return state_->restore_offset; }

void ChatBackend::mark_selected_read_through(const QString& event_id, bool at_tail) {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("mark_selected_read_through"), [&] {
    const ChatBackendState& state = *state_;
    // Rows count as read only when the list stands at its end, the application is visible and no
    // message search is active.
    if (!at_tail || !state.app_visible || message_search_active()) return;
    if (!state.store || !state.selected_conversation) return;
    const auto last_seen = zb::Uuid::parse(to_backend_text(event_id));
    if (!last_seen || state.message_rows.empty()) return;
    // The event must be the last loaded row. If a newer message arrived after the interface took
    // the identifier, the call is dropped and that message stays unread.
    if (state.message_rows.back().client_event_id != *last_seen) return;
    // Searches back from the end for a row that has a server sequence. With rows numbered 7 and 8
    // and a last one without a number, the conversation is marked read through 8.
    const auto numbered = std::ranges::find_if(state.message_rows.rbegin(),
                                               state.message_rows.rend(), [](const auto& row) {
                                                 return row.server_sequence.has_value();
                                               });
    if (numbered == state.message_rows.rend()) return;
    const auto changed = zb::store::mark_conversation_read(
        *state.store, *state.selected_conversation, numbered->client_event_id, now_ms());
    // The read state is no part of a message row: the rows stay, the sidebar's counts change.
    if (changed && *changed) reload_conversation(MessageRows::held);
  });
}

void ChatBackend::rename_selected_conversation(const QString& title) {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("rename_selected_conversation"), [&] {
    const ChatBackendState& state = *state_;
    if (!state.selected_conversation || !state.store) return;
    // The title is not checked here. An error from the store is shown after the prefix, and the
    // rows are then left as they are.
    const auto renamed = zb::store::rename_conversation(
        *state.store, *state.selected_conversation, to_backend_text(title));
    if (!renamed) {
      setStatus(to_interface_text(std::string(kRenameFailed) +
                                  renamed.error().outermost_phrase()));
      return;
    }
    setStatus(to_interface_text(kRenamed));
    reload_selected_conversation();
  });
}

void ChatBackend::open_saved_messages() {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("open_saved_messages"), [&] {
    ChatBackendState& state = *state_;
    if (!state.store) return;
    const auto account = zb::store::load_local_account(*state.store);
    // The read can fail or find no account; either way nothing is opened and no status is shown.
    if (!account || !*account) return;
    const zb::bridge::BackendEnvironment& environment = zb::bridge::backend_environment();
    // The stored identifier keeps every opening on the same conversation. The argument of value_or
    // is evaluated in any case, so a random identifier is drawn even when it is not used.
    const zb::Uuid conversation_id = zb::bridge::saved_messages_conversation(*state.store)
                                         .value_or(zb::Uuid::random(*environment.random));
    // Recorded as a direct conversation whose only member is this device.
    const zb::wire::Conversation conversation{conversation_id,
                                              zb::wire::ConversationKind::direct,
                                              {(*account)->device_id},
                                              utc_date_time(now_ms())};
    // Runs at each opening, not just the first, and has to succeed before the selection changes:
    // on an error the previously selected conversation stays open.
    const auto stored =
        zb::store::upsert_conversation(*state.store, conversation, kSavedMessagesTitle, {});
    if (!stored) {
      setStatus(to_interface_text(std::string(kSavedMessagesFailed) +
                                  stored.error().outermost_phrase()));
      return;
    }
    // Unstored, the next opening makes a new one; this one opens all the same.
    (void)zb::store::set_client_metadata(*state.store, zb::bridge::kSavedMessagesKey,
                                         conversation_id.to_string());
    state.selected_conversation = conversation_id;
    // Set before the reload, or the list would load with the limit left over from the conversation
    // selected before.
    state.page_limit = kSavedMessagesPageLimit;
    reload_selected_conversation();
  });
}
