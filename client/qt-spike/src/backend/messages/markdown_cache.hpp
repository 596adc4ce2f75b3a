#pragma once

// The rendered Markdown of the loaded message rows, by event: built off the interface thread
// and looked up by the row readers.

#include <cstddef>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/text/markdown_html.hpp"
#include "zb/base/uuid.hpp"
#include "zb/wire/records/local_message.hpp"

namespace zb::backend {

inline constexpr std::string_view kTextKind = "text";

// One row's rendering, with the whole text it was rendered from (message_text): an edited
// message keeps its event identifier, and its old rendering must not stand for the new text.
struct MarkdownEntry {
  std::string source;
  text::RenderedMarkdown rendered;
};

// Spreads the identifiers over the buckets: all sixteen bytes, mixed, as numbered test
// identifiers differ in only a few of them.
struct UuidHash {
  std::size_t operator()(const Uuid& id) const noexcept;
};

// Only rows whose content kind is exactly "text" have an entry. Hashed: a reader looks an
// entry up for every visible row.
using MarkdownCache = std::unordered_map<Uuid, MarkdownEntry, UuidHash>;

// The whole text of every "text" row of `rows`, in order, rendered by render_markdown_html; a
// later row with the same event identifier replaces an earlier one.
MarkdownCache render_markdown_cache(std::span<const wire::LocalMessage> rows);

// Keeps the entries of `rows` only, when `cache` holds entries of `before` only: an entry goes
// when no row has its identifier, or when that row's whole text is no longer the one it was
// rendered from. Rows found unchanged (`unchanged` is find_unchanged_rows(before, rows)) keep theirs
// without a look.
void prune_markdown_cache(MarkdownCache& cache, std::span<const wire::LocalMessage> before,
                          std::span<const wire::LocalMessage> rows,
                          std::span<const std::size_t> unchanged);

// The "text" rows of `rows` that have no entry, in order: the ones a rendering renders.
std::vector<wire::LocalMessage> rows_missing_markdown(const MarkdownCache& cache,
                                                      std::span<const wire::LocalMessage> rows);

// The rendering of `row`, or nullptr while it has none.
const text::RenderedMarkdown* markdown_entry(const MarkdownCache& cache,
                                             const wire::LocalMessage& row);

}  // namespace zb::backend
