// ChatBackend's conversation reload: the conversation rows, the selected conversation's message
// rows, title, peer and safety code and the ringing call offer, read from the local store on
// the interface thread and then signalled in one fixed order. Paging, the message search and
// the jump to a replied-to message change what the reload reads and then reload; a read mark
// reloads with the message rows it holds.

#include <QtCore/QTimer>
#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "backend/calls/call_offers.hpp"
#include "backend/calls/call_rows.hpp"
#include "backend/messages/message_rows.hpp"
#include "backend/messages/message_search.hpp"
#include "backend/messages/message_text.hpp"
#include "backend/account/startup_restore.hpp"
#include "backend/messages/unchanged_rows.hpp"
#include "backend/text/unicode_case.hpp"
#include "bridge/backend_environment.hpp"
#include "bridge/boundary.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/failure_guard.hpp"
#include "bridge/row_media.hpp"
#include "bridge/trust_refusal_line.hpp"
#include "zb/base/saturating.hpp"
#include "zb/store/call_events.hpp"
#include "zb/store/crypto_state.hpp"
#include "zb/store/message_pages.hpp"

namespace {

using zb::bridge::ChatBackendState;
using zb::bridge::to_interface_text;

constexpr std::uint64_t kStorePageCap = 10000;
constexpr std::uint64_t kPagingStep = 50;
constexpr std::string_view kIncomingCallDetail = "Ключ звонка получен через E2EE-канал";
// The callee's side of a call that rang out: the caller's "missed" is a call nobody answered.
constexpr std::string_view kMissedCallState = "Пропущенный звонок";
constexpr std::string_view kMissedCallDetail = "Вы не ответили на входящий звонок";
constexpr std::string_view kReplyTargetMissing =
    "Оригинал отсутствует в загруженной локальной истории";

// What one reload read from the store, before any of it replaces the state.
struct ReloadReading {
  std::vector<zb::store::ConversationSummary> listed;  // unfiltered
  std::vector<zb::store::ConversationSummary> kept;    // after the sidebar search
  std::optional<zb::Uuid> selection;
  // The store caches events older than the page read; edits and deletions count on both
  // sides, so a conversation read whole says false however many of its messages were edited.
  bool older = false;
  // Unfiltered, as the page reader holds it until its next read.
  std::span<const zb::wire::LocalMessage> page;
  // The rows that the message search kept, copied from the page; none without a search.
  std::optional<std::vector<zb::wire::LocalMessage>> found;
  std::string title;
  std::optional<zb::Uuid> peer;
  std::string safety_code;
  std::optional<zb::backend::RingingOffer> ringing;
  // The held message rows were taken as the page instead of reading it again.
  bool rows_kept = false;
};

// The message rows a reload holds already, as they stand for their conversation: a reload
// that knows them to be current (a change of read state alone leaves them as they are) takes
// them as its page while that conversation stays selected and no message search filters them.
struct HeldRows {
  zb::Uuid conversation;
  std::span<const zb::wire::LocalMessage> rows;
  bool older = false;
};

bool conversation_matches(const zb::store::ConversationSummary& row, std::string_view query) {
  return zb::text::lower_case(row.title).find(query) != std::string::npos ||
         zb::text::lower_case(row.preview).find(query) != std::string::npos;
}

bool is_listed(const std::vector<zb::store::ConversationSummary>& rows, const zb::Uuid& id) {
  return std::ranges::any_of(rows, [&](const auto& row) { return row.conversation_id == id; });
}

ReloadReading read_for_reload(const ChatBackendState& state, const std::optional<zb::Uuid>& own,
                              bool call_active, std::int64_t now_ms,
                              const std::optional<HeldRows>& held) {
  const zb::store::LocalStore& store = *state.store;
  ReloadReading reading;
  reading.listed = zb::store::list_conversations(store, zb::store::kMaxConversationListLimit)
                       .value_or(std::vector<zb::store::ConversationSummary>{});
  const std::string conversation_query = zb::text::search_form(state.conversation_query);
  for (const auto& row : reading.listed) {
    if (conversation_query.empty() || conversation_matches(row, conversation_query)) {
      reading.kept.push_back(row);
    }
  }
  if (state.selected_conversation && is_listed(reading.kept, *state.selected_conversation)) {
    reading.selection = state.selected_conversation;
  } else if (!reading.kept.empty()) {
    reading.selection = reading.kept.front().conversation_id;
  }
  const std::string message_query = zb::text::search_form(state.message_query);
  if (held && reading.selection == held->conversation && message_query.empty()) {
    reading.page = held->rows;
    reading.older = held->older;
    reading.rows_kept = true;
  } else if (reading.selection) {
    const std::uint64_t limit = std::min(state.page_limit, kStorePageCap);
    std::optional<zb::store::HeldMessagePage> page;
    if (own) {
      if (auto read = state.page_reader.read(store, *reading.selection, *own, limit)) page = *read;
    }
    if (page) {
      reading.page = page->rows;
      reading.older = page->holds_older;
    } else {
      // No page was read; without the own device none is, so every stored event lies beyond.
      reading.older =
          zb::store::holds_cached_events_beyond(store, *reading.selection, own ? limit : 0)
              .value_or(false);
    }
  }
  if (reading.selection) {
    for (const auto& row : reading.kept) {
      if (row.conversation_id == *reading.selection) reading.title = row.title;
    }
    if (auto peer = zb::store::conversation_peer_device(store, *reading.selection)) {
      reading.peer = *peer;  // none for a group, saved messages or an unknown conversation
    }
    if (!call_active) {
      reading.ringing = zb::backend::latest_call_offer(reading.page, *reading.selection, now_ms,
                                                       state.settled_offers);
    }
  }
  // The search covers the loaded page only; the offer above was looked for in all of it.
  if (!message_query.empty()) {
    reading.found.emplace();
    for (const auto& row : reading.page) {
      if (zb::backend::message_matches_query(zb::backend::message_text(row), message_query,
                                             state.message_search_fuzzy)) {
        reading.found->push_back(row);
      }
    }
  }
  if (reading.peer && own && state.pickle_key && state.access_token) {
    if (const auto key = zb::crypto::PickleKey::from_bytes(*state.pickle_key)) {
      reading.safety_code =
          state.peer_pins.read(store, *key, *reading.peer).value_or(std::string());
    }
  }
  return reading;
}

// The new message rows replace the held ones in place: the rows that stayed as they were are
// kept, and only the others are copied, as are the Markdown entries of the rows that stayed.
void replace_message_rows(ChatBackendState& state, ReloadReading& reading) {
  const std::span<const zb::wire::LocalMessage> rows =
      reading.found ? std::span<const zb::wire::LocalMessage>(*reading.found) : reading.page;
  const std::vector<std::size_t> unchanged =
      zb::backend::find_unchanged_rows(state.message_rows, rows);
  zb::backend::prune_markdown_cache(state.markdown_cache, state.message_rows, rows, unchanged);
  zb::backend::follow_unchanged_rows(
      state.message_rows, unchanged, [&](std::size_t i) -> zb::wire::LocalMessage {
        if (reading.found) return std::move((*reading.found)[i]);
        return rows[i];
      });
}

// Judges what became of each call among the loaded `page`, a message search's rows or not,
// and gives the held rows of those calls the texts that say so, so that a row whose call
// moved on gets a new content stamp.
void note_call_rows(ChatBackendState& state, std::span<const zb::wire::LocalMessage> page,
                    std::int64_t now_ms) {
  const std::optional<zb::Uuid> running =
      state.active_call ? std::optional<zb::Uuid>(state.active_call->call_id) : std::nullopt;
  state.call_row_notes = zb::backend::call_row_notes(page, now_ms, running);
  zb::backend::apply_call_row_notes(state.message_rows, state.call_row_notes);
}

// Reloads once `ringing` has lapsed, unless a reload already waits for it.
void reload_when_offer_lapses(ChatBackend& object, const zb::backend::RingingOffer& ringing,
                              std::int64_t now_ms) {
  ChatBackendState& state = object.backend_state();
  if (state.offer_lapse_watched == ringing.client_event_id) return;
  state.offer_lapse_watched = ringing.client_event_id;
  // An offer lives at most a minute; a little past its end it is surely no longer live.
  const std::int64_t left =
      std::clamp<std::int64_t>(ringing.offer.expires_at_ms - now_ms, 0, 60001) + 50;
  QTimer::singleShot(std::chrono::milliseconds(left), &object, [&object] {
    object.backend_state().offer_lapse_watched.reset();
    object.reload_selected_conversation();
  });
}

// The newest call offer that rings in any conversation, when the selected page holds none.
std::optional<zb::backend::RingingOffer> offer_elsewhere(const ChatBackendState& state,
                                                         const zb::Uuid& own, std::int64_t now_ms) {
  const auto events = zb::store::list_recent_call_events(*state.store);
  if (!events) return std::nullopt;
  return zb::backend::latest_call_offer(*events, own, now_ms, state.settled_offers);
}

// The page limit that holds the replied-to message and one page more, a whole number of
// pages, at most the store's cap; 0 when the store does not cache the message (an unsent one
// is loaded at any limit).
std::uint64_t reply_page_limit(const ChatBackendState& state, const zb::Uuid& target) {
  if (!state.selected_conversation) return 0;
  const auto depth =
      zb::store::cached_event_depth(*state.store, *state.selected_conversation, target);
  if (!depth || !*depth) return 0;
  const std::uint64_t pages = (std::min(**depth, kStorePageCap) + kPagingStep - 1) / kPagingStep;
  return std::min((pages + 1) * kPagingStep, kStorePageCap);
}

}  // namespace

void ChatBackend::reload_selected_conversation() { reload_conversation(MessageRows::read); }

void ChatBackend::reload_conversation(MessageRows messages) {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("reload_selected_conversation"), [&] {
    ChatBackendState& state = *state_;
    if (!state.store) return;
    ++state.markdown_generation;
    const std::int64_t now_ms = zb::now_unix_ms(*zb::bridge::backend_environment().wall_clock);
    const auto parsed_own = zb::Uuid::parse(zb::bridge::to_backend_text(device_id()));
    const std::optional<zb::Uuid> own =
        parsed_own ? std::optional<zb::Uuid>(*parsed_own) : std::nullopt;
    const bool active = call_active();
    state.settled_offers.forget_expired(now_ms);
    std::optional<HeldRows> held;
    if (messages == MessageRows::held && state.selected_conversation) {
      held = HeldRows{*state.selected_conversation, state.message_rows, has_older_messages()};
    }
    ReloadReading reading = read_for_reload(state, own, active, now_ms, held);

    // A call that rings in another conversation rings here too. When it starts ringing and
    // nothing rang before, it opens its conversation once, as the user would; on later reloads
    // the selection stays where the user put it.
    if (!active && !reading.ringing && own) {
      auto elsewhere = offer_elsewhere(state, *own, now_ms);
      if (elsewhere && is_listed(reading.listed, elsewhere->conversation_id)) {
        const bool starts_ringing =
            !state.incoming_offer && state.rung_offer != elsewhere->client_event_id;
        if (starts_ringing && elsewhere->conversation_id != reading.selection) {
          open_conversation_for_call(elsewhere->conversation_id,
                                     !is_listed(reading.kept, elsewhere->conversation_id));
          reading = read_for_reload(state, own, active, now_ms, held);
        }
        if (!reading.ringing) reading.ringing = std::move(elsewhere);
      }
    }

    const bool ringing = reading.ringing.has_value();
    state.conversation_rows = std::move(reading.kept);
    if (!reading.rows_kept) replace_message_rows(state, reading);
    note_call_rows(state, reading.page, now_ms);
    state.selected_conversation = reading.selection;
    state.rung_offer = reading.ringing ? std::optional<zb::Uuid>(reading.ringing->client_event_id)
                                       : std::nullopt;
    state.incoming_offer = std::move(reading.ringing);
    if (state.incoming_offer) reload_when_offer_lapses(*this, *state.incoming_offer, now_ms);

    setConversation_count(zb::bridge::row_count(state.conversation_rows.size()));
    setSelected_conversation_id(
        reading.selection ? to_interface_text(reading.selection->to_string()) : QString());
    setMessage_count(zb::bridge::row_count(state.message_rows.size()));
    setConversation_revision(zb::bridge::next_wrapping_revision(conversation_revision()));
    setMessage_revision(zb::bridge::next_wrapping_revision(message_revision()));
    setHas_older_messages(reading.older);
    setSelected_title(to_interface_text(reading.title));
    setSelected_peer_id(reading.peer ? to_interface_text(reading.peer->to_string()) : QString());
    zb::bridge::show_trust_refusal(*this);
    setSafety_code(to_interface_text(reading.safety_code));
    setIncoming_call(ringing);
    if (!call_active()) {
      if (ringing) {
        setCall_phase(QStringLiteral("incoming"));
        setCall_detail(to_interface_text(kIncomingCallDetail));
      } else if (call_phase() == QLatin1String("incoming")) {
        // The offer lapsed or its caller gave up, neither answered nor declined here: the
        // window stops ringing and shows a missed call.
        setCall_state(to_interface_text(kMissedCallState));
        setCall_phase(QStringLiteral("missed"));
        setCall_detail(to_interface_text(kMissedCallDetail));
      }
    }
    if (state.voice_player_note) {
      // The player's row follows its note through paging, searches and other selections.
      setVoice_player_index(zb::bridge::loaded_row_of(state, *state.voice_player_note));
    }
    refresh_markdown_cache();
  });
}

void ChatBackend::open_conversation_for_call(const zb::Uuid& conversation, bool hidden_by_search) {
  state_->selected_conversation = conversation;
  state_->page_limit = zb::backend::kMessagePageSize;
  state_->message_query.clear();
  state_->message_search_fuzzy = false;
  setMessage_search_active(false);
  if (hidden_by_search) state_->conversation_query.clear();
}

void ChatBackend::load_older_messages() {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("load_older_messages"), [&] {
    if (!has_older_messages()) return;
    // At the cap a higher limit reads the same rows: only the limit is raised.
    const bool reads_more = state_->page_limit < kStorePageCap;
    state_->page_limit = zb::saturating_add(state_->page_limit, kPagingStep);
    if (reads_more) reload_selected_conversation();
  });
}

void ChatBackend::search_messages(const QString& query, bool fuzzy) {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("search_messages"), [&] {
    state_->message_query = zb::bridge::to_backend_text(query);
    state_->message_search_fuzzy = fuzzy;
    setMessage_search_active(!zb::text::search_form(state_->message_query).empty());
    reload_selected_conversation();
  });
}

void ChatBackend::clear_message_search() {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("clear_message_search"), [&] {
    state_->message_query.clear();
    state_->message_search_fuzzy = false;
    setMessage_search_active(false);
    reload_selected_conversation();
  });
}

bool ChatBackend::load_reply_target(std::int32_t index) {
  return zb::bridge::run_guarded(ZB_BACKEND_ENTRY("load_reply_target"), [&] {
    const auto row = zb::bridge::row_at(index, state_->message_rows.size());
    if (!row) return false;
    const auto target = zb::backend::reply_target_id(state_->message_rows[*row]);
    if (!target) return false;
    state_->page_limit = std::max(state_->page_limit, reply_page_limit(*state_, *target));
    state_->message_query.clear();
    setMessage_search_active(false);
    reload_selected_conversation();
    const bool found = std::ranges::any_of(state_->message_rows, [&](const auto& message) {
      return message.client_event_id == *target;
    });
    if (!found) {
      setStatus(to_interface_text(kReplyTargetMissing));
      return false;
    }
    state_->restore_target = *target;
    state_->restore_offset = 0;
    return true;
  });
}
