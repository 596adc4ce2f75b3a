/*
 * Builds the record behind ChatBackend from what the last run left, tears it down, and does the
 * arithmetic of its counters. The constructor restores everything in one call, moves the parts
 * into the members and then derives the properties from those members, so the moves have to come
 * first. Teardown runs the other way: the sync thread is told to stop before the store and the
 * other members go. Creation and teardown both run under the failure guard.
 */
#include "bridge/chat_backend_state.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "backend/account/startup_restore.hpp"
#include "bridge/backend_environment.hpp"
#include "bridge/boundary.hpp"
#include "bridge/failure_guard.hpp"
#include "zb/base/saturating.hpp"

namespace zb::bridge {
namespace {

// Writes the fields directly and covers only the preferences; the constructor sets the properties
// for account, session and counts itself.
void set_preferences(PropertyValues& properties, const backend::Preferences& preferences) {
  properties.profile_username = to_interface_text(preferences.profile_username);
  properties.profile_bio = to_interface_text(preferences.profile_bio);
  properties.profile_status_emoji = to_interface_text(preferences.profile_status_emoji);
  properties.profile_accent = to_interface_text(preferences.profile_accent);
  properties.voice_volume = preferences.voice_volume;
  properties.notifications_enabled = preferences.notifications_enabled;
  properties.notification_previews = preferences.notification_previews;
  properties.screenshots_allowed = preferences.screenshots_allowed;
  properties.auto_download_media = preferences.auto_download_media;
  properties.language = to_interface_text(preferences.language);
  properties.theme = to_interface_text(preferences.theme);
  properties.motion_mode = to_interface_text(preferences.motion_mode);
  properties.reduced_motion = preferences.reduced_motion;
}

// The page's rows the list opens on: one page from the restore target, else the last page.
std::span<const wire::LocalMessage> first_shown_rows(std::span<const wire::LocalMessage> rows,
                                                     const std::optional<Uuid>& target) {
  const std::size_t page = backend::kMessagePageSize;
  // Were a page 50 rows, 120 rows would open at row 70. A target found at row 100 would move the
  // start there and give the 20 rows up to 119. A target that is not among the rows leaves the
  // last page in place.
  std::size_t from = rows.size() > page ? rows.size() - page : 0;
  if (target) {
    const auto found = std::ranges::find_if(
        rows, [&](const wire::LocalMessage& row) { return row.client_event_id == *target; });
    if (found != rows.end()) from = static_cast<std::size_t>(found - rows.begin());
  }
  // The length is cut to what remains, since a span may not reach past its end; with no rows this
  // is an empty span at 0.
  return rows.subspan(from, std::min(page, rows.size() - from));
}

}  // namespace

ChatBackendState::ChatBackendState(const BackendEnvironment& environment)
    : credentials(environment.credential_store()), page_limit(backend::kMessagePageSize) {
  auto restored =
      backend::restore_at_startup(backend::open_device_store(), *credentials, *environment.random);
  store = std::move(restored.store);
  if (store) {
    // A connection that cannot be opened leaves `store_keeper` empty, and the start goes on with
    // the store alone.
    if (auto keeper = store::KeptConnection::open(*store)) store_keeper = std::move(*keeper);
  }
  access_token = std::move(restored.access_token);
  pickle_key = restored.pickle_key;
  selected_conversation = restored.selected_conversation;
  // Replaces the first page size from the initialiser list with the restored one, so a list that
  // had been extended comes back at that length.
  page_limit = restored.position.page_limit;
  restore_target = restored.position.target;
  restore_offset = restored.position.offset;
  message_rows = std::move(restored.message_rows);
  // Before the first frame, so that the rows the list opens on show their rendered text at
  // once; the backend renders the rest of a longer page in the background.
  markdown_cache = backend::render_markdown_cache(first_shown_rows(message_rows, restore_target));
  conversation_rows = std::move(restored.conversations);
  account_device_rows = std::move(restored.devices);

  // Counted from the members, because the vectors in `restored` have been moved from by now.
  properties.message_count = row_count(message_rows.size());
  properties.has_older_messages = restored.older_messages;
  properties.conversation_count = row_count(conversation_rows.size());
  properties.account_device_count = row_count(account_device_rows.size());
  if (!conversation_rows.empty()) {
    properties.selected_title = to_interface_text(conversation_rows.front().title);
  }
  if (restored.account) {
    properties.device_id = to_interface_text(restored.account->device_id.to_string());
    properties.display_name = to_interface_text(restored.account->display_name);
  }
  if (selected_conversation) {
    properties.selected_conversation_id = to_interface_text(selected_conversation->to_string());
  }
  properties.status = to_interface_text(restored.status());
  // Both flags only say what was found at the start: a token for `activated`, a key for
  // `e2ee_ready`. The sync reports can change the latter afterwards.
  properties.activated = access_token.has_value();
  properties.e2ee_ready = pickle_key.has_value();
  set_preferences(properties, restored.preferences);
  if (store) draft_writer = backend::spawn_draft_writer(*store);
}

std::unique_ptr<ChatBackendState> create_backend_state() {
  return run_guarded("zembrik::backend::ffi::create_backend_state_entry",
                     [] { return std::make_unique<ChatBackendState>(backend_environment()); });
}

void destroy_backend_state(std::unique_ptr<ChatBackendState> state) {
  run_guarded("zembrik::backend::ffi::destroy_backend_state", [&] {
    // Before the store goes: the loop ends at its wait, or with the pass under way.
    if (state && state->sync_thread) (void)state->sync_thread->stop_and_wait(kSyncThreadEndLimit);
    state.reset();
  });
}

std::int32_t row_count(std::size_t rows) {
  // Capped while still unsigned, since the cast alone could turn a huge count negative: 3000000000
  // gives 2147483647.
  return static_cast<std::int32_t>(
      std::min<std::size_t>(rows, std::numeric_limits<std::int32_t>::max()));
}

std::int32_t next_wrapping_revision(std::int32_t revision) {
  // The largest value is tested for, because adding 1 to it would overflow a signed integer, which
  // is undefined in C++.
  return revision == std::numeric_limits<std::int32_t>::max()
             ? std::numeric_limits<std::int32_t>::min()
             : revision + 1;
}

std::int32_t next_saturating_revision(std::int32_t revision) {
  return saturating_add(revision, 1);
}

}  // namespace zb::bridge
