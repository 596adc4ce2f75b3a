#pragma once

// What the file and voice-note invokables share: the row an index names, the common input of
// the server's tasks, and the files of the saved-messages conversation, which stay on this
// device as copies in "saved-media" named by their row's body.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "backend/attachments/media_fetch.hpp"
#include "backend/runtime/task_input.hpp"
#include "zb/store/local_store.hpp"
#include "zb/wire/records/local_message.hpp"

class ChatBackend;

namespace zb::bridge {

struct ChatBackendState;

// The member of a saved-messages row's body that names its copy in "saved-media".
inline constexpr std::string_view kLocalFileKey = "local_file";

// The loaded row that `index` finds (a negative index reads as row 0), or none.
const wire::LocalMessage* message_row(const ChatBackendState& state, std::int32_t index);

// The row of the loaded message `id`, -1 when it is not loaded.
std::int32_t loaded_row_of(const ChatBackendState& state, const Uuid& id);

// Whether a conversation is selected and it is the saved-messages one.
bool in_saved_messages(const ChatBackendState& state);

// The common input of the server's tasks: present with a selected conversation, a store, a
// session, a key and this device's id as a UUID.
std::optional<backend::TaskInput> task_input(const ChatBackend& object);

// The fetch input of `row` in `conversation`.
backend::MediaFetchInputs fetch_inputs(backend::TaskInput input, const Uuid& conversation,
                                       const wire::LocalMessage& row);

// The copy in "saved-media" that a saved-messages row names: only a name of the form
// "<uuid><suffix>" in that folder counts, so a body never chooses another path.
std::optional<std::filesystem::path> kept_copy_of(const store::LocalStore& store,
                                                  const wire::LocalMessage& row,
                                                  std::string_view suffix);

std::span<const std::uint8_t> bytes_of(std::string_view text);

}  // namespace zb::bridge
