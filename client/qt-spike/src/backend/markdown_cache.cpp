/*
 * Keeps the rendered HTML of text messages by client event id, together with the body each was
 * rendered from. render_markdown_cache builds the entries, prune_markdown_cache drops those that
 * no longer match the rows, and markdown_cache_misses tells whether a text row has none. The miss
 * check looks at the identifier alone, so after an edit the prune has to come first, or the stale
 * entry hides the new body.
 */
#include "backend/markdown_cache.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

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
    // When an identifier occurs in several text rows, the last of them wins.
    cache.insert_or_assign(row.client_event_id,
                           MarkdownEntry{row.body, text::render_markdown_html(row.body)});
  }
  return cache;
}

void prune_markdown_cache(MarkdownCache& cache, std::span<const wire::LocalMessage> rows) {
  // The row each identifier stands for: the last one, as in render_markdown_cache.
  std::unordered_map<Uuid, const wire::LocalMessage*, UuidHash> held;
  // The map only points into `rows`, so no body is copied for the comparison.
  for (const wire::LocalMessage& row : rows) held.insert_or_assign(row.client_event_id, &row);
  std::erase_if(cache, [&](const auto& entry) {
    const auto found = held.find(entry.first);
    return found == held.end() || !is_text(*found->second) ||
           found->second->body != entry.second.source;
  });
}

bool markdown_cache_misses(const MarkdownCache& cache, std::span<const wire::LocalMessage> rows) {
  return std::ranges::any_of(rows, [&](const wire::LocalMessage& row) {
    return is_text(row) && !cache.contains(row.client_event_id);
  });
}

const text::RenderedMarkdown* markdown_entry(const MarkdownCache& cache,
                                             const wire::LocalMessage& row) {
  // The body is not compared here, and the returned pointer leads into the cache, so it must not
  // be used once the entry is erased.
  const auto found = cache.find(row.client_event_id);
  return found == cache.end() ? nullptr : &found->second.rendered;
}

}  // namespace zb::backend
