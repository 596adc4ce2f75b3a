#pragma once

// The record behind ChatBackend: every property value and the services of this backend.

#include <QtCore/QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/calls/call_engine.hpp"
#include "backend/calls/call_offers.hpp"
#include "backend/calls/call_rows.hpp"
#include "backend/conversations/draft_writer.hpp"
#include "backend/media/queued_thumbnails.hpp"
#include "backend/messages/markdown_cache.hpp"
#include "backend/messages/message_row_keys.hpp"
#include "bridge/backend_linking.hpp"
#include "bridge/sync_worker.hpp"
#include "zb/base/uuid.hpp"
#include "zb/net/credential_store.hpp"
#include "zb/store/conversations.hpp"
#include "zb/store/crypto_state.hpp"
#include "zb/store/local_store.hpp"
#include "zb/store/message_pages.hpp"
#include "zb/wire/records/devices.hpp"
#include "zb/wire/records/local_message.hpp"

// The C++ type of each property kind of chat_backend_properties.def, and of its fresh value.
#define ZB_PROPERTY_TYPE_text QString
#define ZB_PROPERTY_TYPE_bool bool
#define ZB_PROPERTY_TYPE_int ::std::int32_t
#define ZB_PROPERTY_INITIAL_text(value) QString::fromUtf16(value)
#define ZB_PROPERTY_INITIAL_bool(value) value
#define ZB_PROPERTY_INITIAL_int(value) value

namespace zb::bridge {

struct BackendEnvironment;

// The members of the selected conversation with their names, as the sender names of one
// message revision read them.
struct SenderNames {
  std::optional<Uuid> conversation;
  std::int32_t revision = 0;
  // A group of more than two people, whose incoming messages name their senders.
  bool named = false;
  std::vector<store::MemberName> members;
};

// The property values, named like the properties, with the values of a fresh start.
struct PropertyValues {
#define ZB_PROPERTY(name, setter, kind, initial) \
  ZB_PROPERTY_TYPE_##kind name = ZB_PROPERTY_INITIAL_##kind(initial);
#include "bridge/chat_backend_properties.def"
#undef ZB_PROPERTY
};

// Built on the interface thread before QML sees the object, from what the previous run left:
// the database in the data folder, the account, the session and the encryption-state key, the
// newest conversation with its newest page, the device list and the preferences. A read that
// fails leaves its part empty; nothing is logged.
struct ChatBackendState {
  explicit ChatBackendState(const BackendEnvironment& environment);

  PropertyValues properties;
  // Made for this backend by the environment's factory when the backend was constructed.
  std::shared_ptr<net::CredentialStore> credentials;

  std::optional<store::LocalStore> store;
  // A connection to the store held while the backend lives, which the store calls of the
  // interface thread use instead of opening their own. The other threads' connections close
  // after each call; with this one open, theirs is never the last, so closing it neither
  // checkpoints the write-ahead log nor deletes it with its index, which would otherwise cost
  // each call a synced checkpoint and the next one a rebuilt index.
  std::optional<store::KeptConnection> store_keeper;
  std::optional<std::string> access_token;
  std::optional<net::PickleKey> pickle_key;
  std::optional<Uuid> selected_conversation;
  std::vector<wire::LocalMessage> message_rows;  // the selected conversation's page
  std::uint64_t page_limit;
  std::vector<store::ConversationSummary> conversation_rows;
  // The searches of the sidebar and of the message list, as the interface gave them.
  std::string conversation_query;
  std::string message_query;
  bool message_search_fuzzy = false;
  // The call offer that rings, kept by its message and record rather than by a row position,
  // which a message search or a later reload would shift.
  std::optional<backend::RingingOffer> incoming_offer;
  // The offers declined, answered or ended here: no reload rings them again.
  backend::SettledOffers settled_offers;
  // The offer that rang at the last reload: an offer in another conversation makes that one the
  // selection only when it starts ringing, so on later reloads the user's own choice holds.
  std::optional<Uuid> rung_offer;
  // The call in progress: its offer (this device's own when dialing, the peer's when
  // answering) and the flags shared with its worker and engine; none while no call runs.
  std::optional<wire::CallOfferContent> active_call;
  backend::SharedCallFlags call_flags;
  // The ringing offer whose lapse reloads the conversation once its life has passed, so that
  // it stops ringing and reads as missed without waiting for the next sync pass.
  std::optional<Uuid> offer_lapse_watched;
  // What became of the calls among the message rows, as the last reload judged it.
  std::vector<backend::CallRowNote> call_row_notes;
  // Where the message list goes back to after a reload (an event and the offset below it).
  std::optional<Uuid> restore_target;
  double restore_offset = 0;
  // Counts the reloads; results computed for an earlier one are dropped.
  std::uint64_t markdown_generation = 0;
  // The rendered Markdown of the held "text" rows, written by the interface thread only.
  backend::MarkdownCache markdown_cache;
  // At most one rendering runs: a reload that needs one meanwhile leaves it to that one's end.
  bool markdown_worker_running = false;
  // The row keys' digests and stamps of the last call, reused for the rows that kept them.
  backend::RowKeyCache row_keys;
  QString row_keys_text = QStringLiteral("[]");  // their last text as the interface was given it
  std::uint64_t row_keys_text_generation = 0;    // the keys' generation that it holds
  // The selected conversation's page as the last reload read it, which the next one updates
  // with what changed in the store; a cache, so reading through a const state fills it too.
  mutable store::MessagePageReader page_reader;
  // The sender names of the last revision that asked for one.
  mutable std::optional<SenderNames> sender_names;
  // The safety code of the selected peer as the last reload decoded it from the encryption
  // state, which the next one decodes again only when that state changed.
  mutable store::PeerPinReader peer_pins;
  // The peer of the one presence request that runs, if any: a refresh meanwhile asks nothing.
  std::optional<Uuid> presence_request;
  // The header's presence line says that a device of the selected conversation was refused;
  // presence answers wait until a roster that verifies clears it.
  bool trust_refusal_shown = false;
  // The device rows that the start-up read found, until the linking state takes them over.
  std::vector<wire::AccountDevice> account_device_rows;
  // The linking state with the account's device rows, made with the object.
  std::unique_ptr<BackendLinking> linking;
  bool sync_running = false;
  // The sync thread started last; the backend's drop ends it.
  std::optional<SyncThread> sync_thread;
  // Whether the user sees the window; the sync thread reads its own reference.
  bool app_visible = true;
  std::shared_ptr<std::atomic<bool>> visible_shared = std::make_shared<std::atomic<bool>>(true);
  // Present when the database opened; dropping it writes what is pending and joins its thread.
  std::unique_ptr<backend::DraftWriter> draft_writer;
  // The previews made for queued files whose rows carry none.
  backend::QueuedThumbnails queued_thumbnails;
  // The flags of the voice note being recorded, shared with its thread: the recorder stops
  // once keep-running is cleared, and the thread drops the note when cancelled is set first.
  // Both empty while no recording runs.
  std::shared_ptr<std::atomic<bool>> recorder_keep_running;
  std::shared_ptr<std::atomic<bool>> recorder_cancelled;
  // The voice note that the player was last asked for, by its message: every reload points
  // `voice_player_index` at its row, or at none (-1) once it is no longer loaded.
  std::optional<Uuid> voice_player_note;
  // The long operations running now; `busy` shows whether there is any.
  std::int32_t busy_operations = 0;
};

// The state of a new backend from the installed environment, and its drop, which first ends the
// sync thread (waiting up to kSyncThreadEndLimit); both run under the failure guard.
std::unique_ptr<ChatBackendState> create_backend_state();
void destroy_backend_state(std::unique_ptr<ChatBackendState> state);

// A count of rows as an int property, capped at the largest int.
std::int32_t row_count(std::size_t rows);

// The next value of a revision counter: message and conversation revisions wrap from
// 2147483647 to -2147483648, the transcript revision stays at 2147483647.
std::int32_t next_wrapping_revision(std::int32_t revision);
std::int32_t next_saturating_revision(std::int32_t revision);

}  // namespace zb::bridge
