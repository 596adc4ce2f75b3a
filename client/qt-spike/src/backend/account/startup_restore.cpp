/*
 * Gathers the start-up state in one pass, where later steps build on what earlier ones found. The
 * account leads to the session and the session to the key; the selected conversation leads to its
 * saved position, whose limit governs both the message page and the check for older messages. A
 * failed read leaves its field at the default, and steps that do not need it still run.
 */
#include "backend/account/startup_restore.hpp"

#include <utility>

#include "backend/runtime/data_folder.hpp"
#include "zb/store/message_pages.hpp"
#include "zb/store/trust_storage.hpp"

namespace zb::backend {

std::string StartupRestore::status() const {
  if (!access_token) return std::string(kStatusCheckingServer);
  return std::string(pickle_key ? kStatusSessionRestored : kStatusSessionWithoutKey);
}

std::optional<store::LocalStore> open_device_store() {
  auto path = device_database_path();
  if (!path) return std::nullopt;
  auto opened = store::open_local_store(*path);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

StartupRestore restore_at_startup(std::optional<store::LocalStore> store,
                                  net::CredentialStore& credentials, RandomSource& random) {
  StartupRestore restored;
  restored.store = std::move(store);
  if (restored.store) {
    if (auto account = store::load_local_account(*restored.store)) restored.account = std::move(*account);
  }
  if (restored.account) {
    if (auto session = net::load_stored_session(credentials)) {
      restored.access_token = std::move(session->access_token);
      // This call may create a key, so it is made only once a session has been loaded.
      if (auto key = net::load_or_create_pickle_key(credentials, random)) restored.pickle_key = *key;
    }
  }
  if (restored.store) {
    if (auto conversations = store::list_conversations_for_startup(*restored.store)) {
      restored.conversations = std::move(*conversations);
    }
  }
  if (!restored.conversations.empty()) {
    // The list comes newest first, so its front is the most recent conversation.
    restored.selected_conversation = restored.conversations.front().conversation_id;
  }
  if (restored.store && restored.selected_conversation) {
    // The position is read as a selection reads it, so the first save keeps what was left.
    restored.position = load_saved_position(*restored.store, *restored.selected_conversation);
    // Uses the same limit as the page below, so the flag speaks of messages beyond that page; a
    // failed check counts as none.
    restored.older_messages =
        store::holds_cached_events_beyond(*restored.store, *restored.selected_conversation,
                                          restored.position.page_limit)
            .value_or(false);
  }
  // The page needs the account's device id, so without an account a conversation can be selected
  // and still have no rows.
  if (restored.store && restored.account && restored.selected_conversation) {
    if (auto page =
            store::load_message_page(*restored.store, *restored.selected_conversation,
                                     restored.account->device_id, restored.position.page_limit)) {
      restored.message_rows = std::move(*page);
    }
  }
  if (restored.store) {
    if (auto devices = store::list_account_devices(*restored.store)) restored.devices = std::move(*devices);
  }
  // Runs without a store too, and then gives the defaults.
  restored.preferences = load_preferences(restored.store);
  return restored;
}

}  // namespace zb::backend
