#pragma once

// The saved-messages conversation: the user's notes to self, kept on this device only and
// found again by the id stored under "saved_messages_conversation_id".

#include <optional>
#include <string_view>

#include "zb/base/uuid.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/store/local_store.hpp"

namespace zb::bridge {

inline constexpr std::string_view kSavedMessagesKey = "saved_messages_conversation_id";

// The stored id of the saved-messages conversation; none when the read fails, nothing is
// stored or the value is no UUID.
inline std::optional<Uuid> saved_messages_conversation(const store::LocalStore& store) {
  const auto stored = store::get_client_metadata(store, kSavedMessagesKey);
  if (!stored || !*stored) return std::nullopt;
  const auto id = Uuid::parse(**stored);
  return id ? std::optional<Uuid>(*id) : std::nullopt;
}

}  // namespace zb::bridge
