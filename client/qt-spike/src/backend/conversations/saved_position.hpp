#pragma once

// Where a conversation's message list was last scrolled to, as the client metadata keeps it:
// "end", a bare event id, or {"id":…,"limit":…,"offset":…}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zb/base/uuid.hpp"
#include "zb/store/local_store.hpp"

namespace zb::backend {

inline constexpr std::string_view kSavedPositionKeyPrefix = "ui_chat_anchor_";
inline constexpr std::string_view kSavedAtEnd = "end";

struct SavedPosition {
  // The view's offset inside the target row.
  double offset = 0;
  // The row to scroll to the top; none for the bottom of the list.
  std::optional<Uuid> target;
  std::uint64_t page_limit = 50;
};

// The position a stored value names; an absent or unreadable value is the default (the bottom
// with one page).
SavedPosition parse_saved_position(std::optional<std::string_view> stored);

// The JSON form for `target` with the list's page limit and `offset` (0 when not finite).
std::string saved_position_text(const Uuid& target, std::uint64_t page_limit, double offset);

// "ui_chat_anchor_" and the conversation's id.
std::string saved_position_key(const Uuid& conversation_id);

// The position stored for the conversation; a failed read counts as none stored.
SavedPosition load_saved_position(const store::LocalStore& store, const Uuid& conversation_id);

}  // namespace zb::backend
