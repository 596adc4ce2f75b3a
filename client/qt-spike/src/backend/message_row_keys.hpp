#pragma once

// The identity and content stamp of every message row, by which the interface's list keeps
// its delegates and knows which rows to read again.

#include <span>
#include <string>

#include "backend/markdown_cache.hpp"
#include "zb/wire/records/local_message.hpp"

namespace zb::backend {

// One compact JSON array, one object per row in row order with the members "contentStamp"
// (the lower-case hex SHA-256 of every field of the row and of its two neighbours, and of the
// row's rendered HTML in `markdown` when it has one) and "eventId"; "[]" without rows.
std::string message_row_keys(std::span<const wire::LocalMessage> rows,
                             const MarkdownCache& markdown);

}  // namespace zb::backend
