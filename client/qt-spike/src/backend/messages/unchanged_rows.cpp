/*
 * Pairs new rows with old ones by client_event_id in one forward walk, then compares each pair in
 * full.
 */
#include "backend/messages/unchanged_rows.hpp"

#include <algorithm>

namespace zb::backend {
namespace {

// How far past the last row found a row is looked for.
constexpr std::size_t kLookAhead = 64;

}  // namespace

std::vector<std::size_t> find_unchanged_rows(std::span<const wire::LocalMessage> before,
                                             std::span<const wire::LocalMessage> rows) {
  std::vector<std::size_t> found(rows.size(), kNoUnchangedRow);
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t end = std::min(before.size(), cursor + kLookAhead);
    for (std::size_t at = cursor; at < end; ++at) {
      if (before[at].client_event_id != rows[i].client_event_id) continue;
      // Moves on even when the fields differ, so a changed row still anchors the next search; an
      // id not found leaves the cursor alone.
      cursor = at + 1;
      if (before[at] == rows[i]) found[i] = at;
      break;
    }
  }
  return found;
}

}  // namespace zb::backend
