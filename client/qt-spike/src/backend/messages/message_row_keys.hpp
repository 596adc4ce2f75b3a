#pragma once

// The identity and content stamp of every message row, by which the interface's list keeps
// its delegates and knows which rows to read again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/messages/markdown_cache.hpp"
#include "zb/wire/records/local_message.hpp"

namespace zb::backend {

// One compact JSON array, one object per row in row order with the members "contentStamp"
// (the lower-case hex SHA-256 of every field of the row and of its two neighbours, and of the
// row's rendered HTML in `markdown` when it has one) and "eventId"; "[]" without rows.
std::string message_row_keys(std::span<const wire::LocalMessage> rows,
                             const MarkdownCache& markdown);

// The same keys, with what the last call computed kept in row order: a row that
// find_unchanged_rows finds unchanged is not rendered and hashed again, and one whose
// neighbours and HTML are unchanged as well keeps its stamp and its text, so an update hashes
// in proportion to the rows it changed and otherwise only compares and moves; keys that did
// not change are not written again.
class RowKeyCache {
 public:
  const std::string& keys(std::span<const wire::LocalMessage> rows, const MarkdownCache& markdown);
  // Grows by one with every call whose keys differ from the call's before.
  std::uint64_t generation() const { return generation_; }

  // The last keys as what changed since the keys of generation `since`, one compact JSON
  // object: {"generation":<theirs>,"kept":[[at,from,length],...],"rows":[<entries>]}. Each
  // kept run says that entries `at` to `at` + `length` - 1 are entries `from` on of the keys of
  // `since`, unchanged; "rows" holds the other entries in order. The runs rise in both
  // positions. Against the keys before the last change they are the rows that kept their
  // entries; against the last keys, one run of all; against any other generation there is no
  // run and "rows" holds every entry.
  std::string changes_since(std::uint64_t since) const;

  using RowDigest = std::array<unsigned char, 32>;
  // One row's object, {"contentStamp":"<64 hex digits>","eventId":"<36>"}.
  static constexpr std::size_t kEntryLength = 132;

 private:
  struct Entry {
    RowDigest digest{};
    // What the stamp was made of besides `digest`.
    std::optional<RowDigest> previous;
    std::optional<RowDigest> next;
    std::optional<std::string> html;
    std::array<char, kEntryLength> text{};
  };
  // Entries `at` on of the keys are entries `from` on of the keys before, unchanged.
  struct KeptRun {
    std::size_t at = 0;
    std::size_t from = 0;
    std::size_t length = 0;
  };
  std::vector<wire::LocalMessage> rows_;  // the last call's rows
  std::vector<Entry> entries_;            // theirs, in the same order
  std::string keys_ = "[]";               // the last call's result
  std::uint64_t generation_ = 0;
  // The runs of the last change, from the keys of generation_ - 1 to those of generation_.
  std::vector<KeptRun> kept_;
};

}  // namespace zb::backend
