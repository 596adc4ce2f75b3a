// ChatBackend's message actions: sending, replying, editing, deleting and retrying. Each
// sending action checks its input and the state in a fixed order, stores one entry in the
// durable plaintext queue, shows it at once as pending and starts one delivery pass whose
// outcome for that entry becomes the status. In the saved-messages conversation the action is
// stored as a local message instead and nothing reaches the server.

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "backend/delivery/text_delivery.hpp"
#include "bridge/backend_environment.hpp"
#include "bridge/boundary.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/failure_guard.hpp"
#include "bridge/row_media.hpp"
#include "bridge/saved_messages.hpp"
#include "bridge/worker.hpp"
#include "zb/base/unicode_whitespace.hpp"
#include "zb/store/durable_queue.hpp"
#include "zb/store/local_account.hpp"
#include "zb/store/local_messages.hpp"
#include "zb/store/plaintext_queue.hpp"
#include "zb/wire/json_writer.hpp"

namespace {

using zb::backend::TextChange;
using zb::bridge::ChatBackendState;
using zb::bridge::to_backend_text;
using zb::bridge::to_interface_text;

// A public action trims and checks its text, and replies, edits and deletions wrap their target in
// a small JSON body. The change then takes one of two roads: keep_in_saved_messages writes a local
// message, while queue_and_deliver writes a queue entry and starts a worker that ends in
// apply_text_delivery. send_message makes its own state checks so that it can explain some
// refusals; the other three changes share store_change, which refuses silently. Helpers that
// dereference the store rely on their callers having checked it.
constexpr std::size_t kLongestText = 4096;

// The number repeats kLongestText as a literal, as kReplyLength does, so all three must change
// together. It counts bytes: 4096 of them hold 2048 Cyrillic letters in UTF-8.
constexpr std::string_view kTooLong = "Сообщение длиннее 4096 байт";
constexpr std::string_view kNoSelection = "Сначала создайте или выберите чат";
constexpr std::string_view kNoEncryptionStoreToSend =
    "Хранилище E2EE недоступно · отправка запрещена";
constexpr std::string_view kSavedToNotes = "Сохранено в Избранное";
constexpr std::string_view kTextNoteFailed = "Не удалось сохранить заметку: ";
constexpr std::string_view kReplyTargetInvalid = "Исходное сообщение не найдено";
constexpr std::string_view kReplyLength = "Сократите ответ до 4096 байт. Текст сохранён в поле ввода.";
constexpr std::string_view kReplyTargetUnloaded = "Исходное сообщение больше не загружено";
constexpr std::string_view kEditRefused = "Можно изменить только своё текстовое сообщение";
constexpr std::string_view kEditTargetGone = "Сообщение больше не доступно для редактирования";
constexpr std::string_view kDeleteRefused = "Можно удалить только своё сообщение";
constexpr std::string_view kNoTextStore = "Локальное хранилище недоступно";
constexpr std::string_view kRetryFailed = "Не удалось повторить отправку: ";
constexpr std::string_view kRetryQueued = "Повторная отправка поставлена в очередь";
constexpr std::string_view kRetryNotNeeded = "Сообщение уже отправляется или доставлено";

// How one sending action is stored and what it says meanwhile.
struct ActionTexts {
  // Written with the stored message or queue entry, so it is data and not just wording;
  // edit_message compares a row's kind with "text".
  std::string_view content_kind;
  std::string_view store_failed;  // followed by the failure's text
  // Shown once the entry is queued, before its delivery has an outcome.
  std::string_view saved;
};

const ActionTexts& texts_of(TextChange change) {
  static const ActionTexts kText{"text", "Не удалось сохранить сообщение: ",
                                 "Сообщение сохранено · отправляем…"};
  static const ActionTexts kReply{"reply", "Не удалось сохранить ответ: ",
                                  "Ответ сохранён · отправляем…"};
  static const ActionTexts kEdit{"edit", "Не удалось сохранить изменение: ",
                                 "Изменение сохранено · отправляем…"};
  static const ActionTexts kDeletion{"delete", "Не удалось сохранить удаление: ",
                                     "Сообщение удалено · синхронизируем…"};
  switch (change) {
    case TextChange::new_message:
      return kText;
    case TextChange::reply:
      return kReply;
    case TextChange::edit:
      return kEdit;
    case TextChange::deletion:
      return kDeletion;
  }
  // Reached only by a value that none of the cases names; every listed change returns above.
  return kText;
}

// {"target":"<id>","text":"…"}, or {"target":"<id>"} without a text.
std::string target_body(const zb::Uuid& target, std::optional<std::string_view> text) {
  std::string body;
  // The writer appends to `body`, and the braces and commas are written by hand, so another field
  // needs its own comma.
  zb::wire::JsonWriter writer(body);
  writer.raw('{');
  writer.key("target");
  writer.string(target.to_string());
  if (text) {
    writer.raw(',');
    writer.key("text");
    writer.string(*text);
  }
  writer.raw('}');
  return body;
}

std::optional<zb::Uuid> uuid_argument(const QString& text) {
  auto parsed = zb::Uuid::parse(to_backend_text(text));
  return parsed ? std::optional<zb::Uuid>(*parsed) : std::nullopt;
}

// Searches only the rows loaded at the moment. The pointer leads into message_rows, so it must not
// be used after a reload has replaced them; null means that no loaded row has this id.
const zb::wire::LocalMessage* row_with_id(const ChatBackendState& state, const zb::Uuid& id) {
  const auto found = std::ranges::find_if(
      state.message_rows, [&](const auto& row) { return row.client_event_id == id; });
  return found == state.message_rows.end() ? nullptr : &*found;
}

// Dereferences the store, so callers test state.store first.
bool saved_messages_selected(const ChatBackendState& state) {
  return zb::bridge::saved_messages_conversation(*state.store) == state.selected_conversation;
}

// What a queued action's worker needs beyond the state: present when the session, the key
// and this device's id all are.
std::optional<zb::backend::TextDeliveryInputs> delivery_inputs(const ChatBackend& object) {
  // Expects state.store to be set. The event id, the conversation and the time are left unset
  // here; queue_and_deliver fills them in.
  const ChatBackendState& state = object.backend_state();
  if (!state.access_token || !state.pickle_key) return std::nullopt;
  const auto device = uuid_argument(object.device_id());
  if (!device) return std::nullopt;
  zb::backend::TextDeliveryInputs inputs;
  inputs.store = *state.store;
  inputs.origin = zb::bridge::backend_environment().server_origin;
  inputs.access_token = *state.access_token;
  inputs.device_id = *device;
  inputs.state_key = *state.pickle_key;
  return inputs;
}

}  // namespace

namespace zb::bridge {
namespace {

// Stores a change in the saved-messages conversation as a local message from this device,
// which the page loading applies to its note as it does a received one.
bool keep_in_saved_messages(ChatBackend& object, TextChange change, std::string_view body) {
  const ChatBackendState& state = object.backend_state();
  const auto account = store::load_local_account(*state.store);
  // Two failures end here silently: the account could not be read, or none is stored. Without it
  // there is no device id to sign the note with as its sender.
  if (!account || !*account) return false;
  const BackendEnvironment& environment = backend_environment();
  const auto stored = store::append_local_message(
      *state.store, *state.selected_conversation, (*account)->device_id,
      texts_of(change).content_kind, bytes_of(body), *environment.wall_clock, *environment.random);
  if (!stored) {
    // A new note has its own wording, while other changes use their usual prefix: a failed edit
    // reads "Не удалось сохранить изменение: " followed by the failure's phrase.
    const std::string_view prefix =
        change == TextChange::new_message ? kTextNoteFailed : texts_of(change).store_failed;
    object.setStatus(to_interface_text(std::string(prefix) + stored.error().outermost_phrase()));
    return false;
  }
  object.setStatus(to_interface_text(kSavedToNotes));
  // Comes after the append, so the reloaded page already contains the change.
  object.reload_selected_conversation();
  return true;
}

// Queues the change as a new entry, shows it and starts the delivery pass that reports on it.
bool queue_and_deliver(ChatBackend& object, TextChange change, std::string_view body,
                       backend::TextDeliveryInputs inputs) {
  const ChatBackendState& state = object.backend_state();
  const BackendEnvironment& environment = backend_environment();
  const ActionTexts& texts = texts_of(change);
  // The id is made once and used for both the queue entry and the worker's inputs, which is how
  // the delivery's outcome is matched to this entry.
  inputs.client_event_id = Uuid::random(*environment.random);
  inputs.conversation_id = *state.selected_conversation;
  inputs.now_ms = now_unix_ms(*environment.wall_clock);
  const auto queued =
      store::enqueue_pending_plaintext(*state.store, inputs.client_event_id,
                                       *state.selected_conversation, texts.content_kind,
                                       bytes_of(body), inputs.now_ms);
  // Nothing has been shown or sent yet, so a failed store leaves no pending row and starts no
  // worker.
  if (!queued) {
    object.setStatus(
        to_interface_text(std::string(texts.store_failed) + queued.error().outermost_phrase()));
    return false;
  }
  object.setStatus(to_interface_text(texts.saved));
  // The reload precedes the worker, so the pending entry appears without waiting for the network.
  object.reload_selected_conversation();
  // `inputs` is moved into the task here, after its last use above.
  start_worker(object.qt_thread(),
               environment.tasks.deliver_text_change(change, std::move(inputs), *environment.random),
               [change](ChatBackend& shown, backend::TextDeliveryResult result) {
                 shown.apply_text_delivery(backend::text_delivery_status(change, result));
               });
  // True means the change is stored in the queue; whether it was delivered is reported later
  // through apply_text_delivery.
  return true;
}

// The common end of a reply, an edit and a deletion: silent without a selection, a store, a
// session, a key or this device's id (in that order), except that the saved-messages
// conversation needs none of the last three.
bool store_change(ChatBackend& object, TextChange change, std::string_view body) {
  const ChatBackendState& state = object.backend_state();
  // The store must be tested before the next line, which dereferences it.
  if (!state.selected_conversation || !state.store) return false;
  // Decided before delivery_inputs is asked, so notes can be changed without a session or a key.
  if (saved_messages_selected(state)) return keep_in_saved_messages(object, change, body);
  auto inputs = delivery_inputs(object);
  if (!inputs) return false;
  return queue_and_deliver(object, change, body, std::move(*inputs));
}

}  // namespace
}  // namespace zb::bridge

bool ChatBackend::send_message(const QString& text) {
  return zb::bridge::run_guarded(ZB_BACKEND_ENTRY("send_message"), [&] {
    const std::string owned = to_backend_text(text);
    const std::string_view trimmed = zb::trim_unicode_whitespace(owned);
    // A text of whitespace alone is ignored without a status.
    if (trimmed.empty()) return false;
    // Exactly 4096 bytes after trimming still pass; 4097 are refused.
    if (trimmed.size() > kLongestText) {
      setStatus(to_interface_text(kTooLong));
      return false;
    }
    const ChatBackendState& state = *state_;
    if (!state.selected_conversation) {
      setStatus(to_interface_text(kNoSelection));
      return false;
    }
    if (!state.store) return false;
    // Placed ahead of the session and key checks, so a note can be saved while signed out.
    if (saved_messages_selected(state)) {
      return zb::bridge::keep_in_saved_messages(*this, TextChange::new_message, trimmed);
    }
    if (!state.access_token) return false;
    // delivery_inputs would refuse a missing key as well, but silently; testing it here gives the
    // user the reason.
    if (!state.pickle_key) {
      setStatus(to_interface_text(kNoEncryptionStoreToSend));
      return false;
    }
    auto inputs = delivery_inputs(*this);
    // With the session and the key already checked, what remains to fail here is this device's id.
    if (!inputs) return false;
    return zb::bridge::queue_and_deliver(*this, TextChange::new_message, trimmed,
                                         std::move(*inputs));
  });
}

bool ChatBackend::send_reply(const QString& target_event_id, const QString& text) {
  return zb::bridge::run_guarded(ZB_BACKEND_ENTRY("send_reply"), [&] {
    const std::string owned = to_backend_text(text);
    const std::string_view trimmed = zb::trim_unicode_whitespace(owned);
    const auto target = uuid_argument(target_event_id);
    if (!target) {
      setStatus(to_interface_text(kReplyTargetInvalid));
      return false;
    }
    // An empty reply gets the same message as one that is too long, unlike send_message, which
    // ignores empty text.
    if (trimmed.empty() || trimmed.size() > kLongestText) {
      setStatus(to_interface_text(kReplyLength));
      return false;
    }
    // The target must be among the loaded rows; a valid id of a message outside them is refused.
    if (row_with_id(*state_, *target) == nullptr) {
      setStatus(to_interface_text(kReplyTargetUnloaded));
      return false;
    }
    return zb::bridge::store_change(*this, TextChange::reply, target_body(*target, trimmed));
  });
}

void ChatBackend::edit_message(std::int32_t index, const QString& text) {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("edit_message"), [&] {
    const std::string owned = to_backend_text(text);
    const std::string_view trimmed = zb::trim_unicode_whitespace(owned);
    // row_at checks the index against the number of loaded rows, so a stale or negative index from
    // the interface ends here silently.
    const auto row = zb::bridge::row_at(index, state_->message_rows.size());
    if (!row) return;
    const zb::wire::LocalMessage& message = state_->message_rows[*row];
    // One message covers four refusals: empty text, text over the limit, another sender's message,
    // and a message that is not plain text.
    if (trimmed.empty() || trimmed.size() > kLongestText || !message.own ||
        message.content_kind != "text") {
      setStatus(to_interface_text(kEditRefused));
      return;
    }
    // Copied out of the row, because store_change reloads the conversation and the row may not
    // survive that.
    const zb::Uuid target = message.client_event_id;
    zb::bridge::store_change(*this, TextChange::edit, target_body(target, trimmed));
  });
}

void ChatBackend::edit_message_by_id(const QString& event_id, const QString& text) {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("edit_message_by_id"), [&] {
    const auto target = uuid_argument(event_id);
    if (!target) return;
    const zb::wire::LocalMessage* row = row_with_id(*state_, *target);
    if (row == nullptr) {
      setStatus(to_interface_text(kEditTargetGone));
      return;
    }
    // The pointer's distance from the first row is its index: the third row gives 2. edit_message
    // then applies its own checks to that row, so both entry points share one set of rules.
    edit_message(zb::bridge::row_count(static_cast<std::size_t>(row - state_->message_rows.data())),
                 text);
  });
}

void ChatBackend::delete_message_by_id(const QString& event_id) {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("delete_message_by_id"), [&] {
    const auto target = uuid_argument(event_id);
    if (!target) return;
    const zb::wire::LocalMessage* row = row_with_id(*state_, *target);
    // A message that is no longer loaded is ignored silently here, while edit_message_by_id
    // reports it.
    if (row == nullptr) return;
    // Only ownership matters; the kind is not checked, so messages other than text can be deleted
    // too.
    if (!row->own) {
      setStatus(to_interface_text(kDeleteRefused));
      return;
    }
    zb::bridge::store_change(*this, TextChange::deletion, target_body(*target, std::nullopt));
  });
}

// Acts on an entry already in the store, so it needs neither a selected conversation nor a
// session, and creates no new entry.
void ChatBackend::retry_message_by_id(const QString& event_id) {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("retry_message_by_id"), [&] {
    const auto target = uuid_argument(event_id);
    if (!target) return;
    if (!state_->store) {
      setStatus(to_interface_text(kNoTextStore));
      return;
    }
    const auto changed = zb::store::retry_failed_send(
        *state_->store, *target, zb::now_unix_ms(*zb::bridge::backend_environment().wall_clock));
    if (!changed) {
      setStatus(to_interface_text(std::string(kRetryFailed) + changed.error().outermost_phrase()));
      return;
    }
    // No error, but nothing was changed: the entry was not in a failed state that can be retried.
    if (!*changed) {
      setStatus(to_interface_text(kRetryNotNeeded));
      return;
    }
    // Only the stored entry has changed; unlike queue_and_deliver, no delivery worker is started
    // here.
    setStatus(to_interface_text(kRetryQueued));
    reload_selected_conversation();
  });
}

// Reloads after every outcome, success or failure, so the row shows the entry's new state in place
// of the pending one.
void ChatBackend::apply_text_delivery(const std::string& status) {
  setStatus(to_interface_text(status));
  reload_selected_conversation();
}
