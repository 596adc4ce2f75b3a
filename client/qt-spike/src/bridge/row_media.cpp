/*
 * Turns a row index or message id into loaded data, and a row into what the media tasks need.
 * Lookups read ChatBackendState and report a miss as null, -1 or an empty optional, not as a
 * fault. `task_input` gathers the session's values first, and `fetch_inputs` then adds the
 * conversation and the row. Saved messages take another path: `kept_copy_of` derives a local file
 * path from the row's body.
 */
#include "bridge/row_media.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "backend/attachments/offline_staging.hpp"
#include "bridge/backend_environment.hpp"
#include "bridge/boundary.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/saved_messages.hpp"
#include "zb/wire/value.hpp"

namespace zb::bridge {

// The pointer leads into `message_rows` and can dangle once that list changes, so use it before
// anything reloads the rows.
const wire::LocalMessage* message_row(const ChatBackendState& state, std::int32_t index) {
  const auto row = row_at(index, state.message_rows.size());
  return row ? &state.message_rows[*row] : nullptr;
}

std::int32_t loaded_row_of(const ChatBackendState& state, const Uuid& id) {
  const auto at = std::ranges::find(state.message_rows, id, &wire::LocalMessage::client_event_id);
  return at == state.message_rows.end()
             ? -1
             : row_count(static_cast<std::size_t>(at - state.message_rows.begin()));
}

bool in_saved_messages(const ChatBackendState& state) {
  // When no saved id can be read, an empty optional is compared with a set one, which gives false.
  return state.store && state.selected_conversation &&
         saved_messages_conversation(*state.store) == state.selected_conversation;
}

std::optional<backend::TaskInput> task_input(const ChatBackend& object) {
  const ChatBackendState& state = object.backend_state();
  if (!state.selected_conversation || !state.store || !state.access_token || !state.pickle_key) {
    return std::nullopt;
  }
  // The device id is held as text, so it can fail to parse even when the session is complete; the
  // result is then empty as well.
  const auto device = Uuid::parse(to_backend_text(object.device_id()));
  if (!device) return std::nullopt;
  return backend::TaskInput{*state.store, backend_environment().server_origin,
                            *state.access_token, *device, *state.pickle_key};
}

backend::MediaFetchInputs fetch_inputs(backend::TaskInput input, const Uuid& conversation,
                                       const wire::LocalMessage& row) {
  backend::MediaFetchInputs inputs;
  // Assigns only the TaskInput base part; the media fields are filled in by the lines below.
  static_cast<backend::TaskInput&>(inputs) = std::move(input);
  inputs.conversation_id = conversation;
  inputs.client_event_id = row.client_event_id;
  inputs.content_text.assign(row.raw_body.begin(), row.raw_body.end());
  return inputs;
}

std::optional<std::filesystem::path> kept_copy_of(const store::LocalStore& store,
                                                  const wire::LocalMessage& row,
                                                  std::string_view suffix) {
  const auto value = wire::parse_value(
      std::string_view(reinterpret_cast<const char*>(row.raw_body.data()), row.raw_body.size()));
  if (!value || !value->is<wire::Value::Object>()) return std::nullopt;
  const wire::Value* member = value->find(kLocalFileKey);
  const std::string* name = member ? member->get_if<std::string>() : nullptr;
  if (name == nullptr || !name->ends_with(suffix)) return std::nullopt;
  // With the suffix ".ogg", a 40-character name leaves its first 36 characters for the parser.
  // `ends_with` has already shown that the subtraction cannot wrap below zero.
  const auto item = Uuid::parse(std::string_view(*name).substr(0, name->size() - suffix.size()));
  // Writing the UUID back and comparing it admits only the spelling that `to_string` gives, so
  // another form that the parser may accept does not name a file.
  if (!item || item->to_string() + std::string(suffix) != *name) return std::nullopt;
  return store.path.parent_path() / backend::kSavedMediaFolder / *name;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  // Only a view: the text has to outlive the span.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace zb::bridge
