#pragma once

// Which message rows an update left as they were, found without a table of the whole page.

#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "zb/wire/records/local_message.hpp"

namespace zb::backend {

inline constexpr std::size_t kNoUnchangedRow = std::numeric_limits<std::size_t>::max();

// For each row of `rows`, the position in `before` of the same row with every field equal, or
// kNoUnchangedRow. Rows keep their order from one reload to the next, so each row is looked for
// only a little past where the row before it was found: rows dropped at the front by the page
// limit or removed here and there are passed over, while a row that moved far counts as
// changed, which costs its users work but never a wrong result.
std::vector<std::size_t> find_unchanged_rows(std::span<const wire::LocalMessage> before,
                                             std::span<const wire::LocalMessage> rows);

}  // namespace zb::backend
