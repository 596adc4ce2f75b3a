/*
 * Keeps rendered Markdown by event id, so that a row's HTML is found without rendering it again.
 * When the rows change, pruning drops the entries whose text is gone or different, and the text
 * rows then without an entry are listed for rendering. That order matters: an edited row keeps its
 * id, so before pruning its old entry would hide it from the list.
 */
#include "backend/messages/markdown_cache.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "backend/messages/message_text.hpp"
#include "backend/messages/unchanged_rows.hpp"

namespace zb::backend {
namespace {

bool is_text(const wire::LocalMessage& row) { return row.content_kind == kTextKind; }

}  // namespace

std::size_t UuidHash::operator()(const Uuid& id) const noexcept {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, id.bytes.data(), sizeof high);
  std::memcpy(&low, id.bytes.data() + sizeof high, sizeof low);
  // The 64-bit finaliser of MurmurHash3 over both halves.
  std::uint64_t mixed = high ^ (low * 0x9E3779B97F4A7C15ULL);
  // The shifts fold high bits into low ones; a multiplication alone carries only upward.
  mixed ^= mixed >> 33;
  mixed *= 0xFF51AFD7ED558CCDULL;
  mixed ^= mixed >> 33;
  mixed *= 0xC4CEB9FE1A85EC53ULL;
  mixed ^= mixed >> 33;
  return static_cast<std::size_t>(mixed);
}

MarkdownCache render_markdown_cache(std::span<const wire::LocalMessage> rows) {
  MarkdownCache cache;
  cache.reserve(rows.size());
  for (const wire::LocalMessage& row : rows) {
    if (!is_text(row)) continue;
    std::string source = message_text(row);
    text::RenderedMarkdown rendered = text::render_markdown_html(source);
    cache.insert_or_assign(row.client_event_id,
                           MarkdownEntry{std::move(source), std::move(rendered)});
  }
  return cache;
}

void prune_markdown_cache(MarkdownCache& cache, std::span<const wire::LocalMessage> before,
                          std::span<const wire::LocalMessage> rows,
                          std::span<const std::size_t> unchanged) {
  // Indexed by position in `before`: unchanged[i] is the old position of new row i.
  std::vector<bool> stays(before.size(), false);
  // The row each other identifier stands for: the last one, as in render_markdown_cache.
  std::unordered_map<Uuid, const wire::LocalMessage*, UuidHash> changed;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (unchanged[i] != kNoUnchangedRow) {
      stays[unchanged[i]] = true;
    } else {
      changed.insert_or_assign(rows[i].client_event_id, &rows[i]);
    }
  }
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (stays[i]) continue;
    const auto entry = cache.find(before[i].client_event_id);
    // There is no entry for a row that was not text or not yet rendered, or when an earlier
    // duplicate of the id has just erased it.
    if (entry == cache.end()) continue;
    const auto row = changed.find(entry->first);
    // An edit from "a" to "b" drops the entry; a row that changed only in other fields keeps it.
    if (row == changed.end() || !is_text(*row->second) ||
        message_text(*row->second) != entry->second.source) {
      cache.erase(entry);
    }
  }
}

std::vector<wire::LocalMessage> rows_missing_markdown(const MarkdownCache& cache,
                                                      std::span<const wire::LocalMessage> rows) {
  std::vector<wire::LocalMessage> missing;
  for (const wire::LocalMessage& row : rows) {
    if (is_text(row) && !cache.contains(row.client_event_id)) missing.push_back(row);
  }
  return missing;
}

// The pointer stays good while the entry is in the cache: inserting others may rehash the map but
// does not move its elements.
const text::RenderedMarkdown* markdown_entry(const MarkdownCache& cache,
                                             const wire::LocalMessage& row) {
  const auto found = cache.find(row.client_event_id);
  return found == cache.end() ? nullptr : &found->second.rendered;
}

}  // namespace zb::backend
