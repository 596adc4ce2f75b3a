#pragma once

// The identity and content stamp of every message row, by which the interface's list keeps
// its delegates and knows which rows to read again.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "backend/markdown_cache.hpp"
#include "zb/wire/records/local_message.hpp"

namespace zb::backend {

// One compact JSON array, one object per row in row order with the members "contentStamp"
// (the lower-case hex SHA-256 of every field of the row and of its two neighbours, and of the
// row's rendered HTML in `markdown` when it has one) and "eventId"; "[]" without rows.
std::string message_row_keys(std::span<const wire::LocalMessage> rows,
                             const MarkdownCache& markdown);

// The same keys, with what the last call computed kept by event id: a row whose fields are
// unchanged is not rendered and hashed again, and one whose neighbours and HTML are unchanged
// as well keeps its stamp, so an update costs hashing in proportion to the rows it changed.
class RowKeyCache {
 public:
  std::string keys(std::span<const wire::LocalMessage> rows, const MarkdownCache& markdown);

  using RowDigest = std::array<unsigned char, 32>;

 private:
  struct Entry {
    wire::LocalMessage row;
    RowDigest digest{};
    // What the stamp was made of besides `digest`.
    std::optional<RowDigest> previous;
    std::optional<RowDigest> next;
    std::optional<std::string> html;
    std::string stamp;
  };
  std::unordered_map<Uuid, Entry, UuidHash> entries_;
};

}  // namespace zb::backend
