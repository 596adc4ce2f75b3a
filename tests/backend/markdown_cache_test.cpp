// The rendered Markdown of a list of rows: which rows get an entry, which entries a new list
// keeps, and when a rendering is worth starting.

#include "backend/markdown_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zb::backend {
namespace {

wire::LocalMessage row(int n, std::string kind, std::string body) {
  wire::LocalMessage message;
  message.client_event_id = *Uuid::parse("e0000000-0000-4000-8000-00000000000" + std::to_string(n));
  message.content_kind = std::move(kind);
  message.body = std::move(body);
  return message;
}

TEST(MarkdownCache, OnlyRowsOfKindTextAreRendered) {
  const std::vector<wire::LocalMessage> rows = {
      row(1, "text", "*один*"), row(2, "reply", "*два*"), row(3, "voice", "{}"),
      row(4, "Text", "*четыре*"), row(5, "text", "первый"), row(5, "text", "**второй**")};
  const MarkdownCache cache = render_markdown_cache(rows);
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(markdown_entry(cache, rows[0])->html, text::render_markdown_html("*один*").html);
  EXPECT_EQ(markdown_entry(cache, rows[1]), nullptr);
  EXPECT_EQ(markdown_entry(cache, rows[3]), nullptr);
  // A later row with the same identifier replaces the earlier one.
  EXPECT_EQ(markdown_entry(cache, rows[4])->plain_text, "второй");
  EXPECT_FALSE(markdown_cache_misses(cache, rows));
  EXPECT_TRUE(markdown_cache_misses({}, rows));
  EXPECT_FALSE(markdown_cache_misses({}, std::vector{rows[1], rows[2]}));
}

TEST(MarkdownCache, PruningKeepsTheEntriesOfTheRowsStillHeldAsTheyWere) {
  const std::vector<wire::LocalMessage> before = {row(1, "text", "stays"), row(2, "text", "goes"),
                                                  row(3, "text", "old body"),
                                                  row(4, "text", "kind changes")};
  MarkdownCache cache = render_markdown_cache(before);
  const std::vector<wire::LocalMessage> after = {row(1, "text", "stays"),
                                                 row(3, "text", "edited body"),
                                                 row(4, "call_offer", "kind changes")};
  prune_markdown_cache(cache, after);
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_NE(markdown_entry(cache, after[0]), nullptr);
  // An edited message shows its new body, not its old rendering, until it is rendered again.
  EXPECT_EQ(markdown_entry(cache, after[1]), nullptr);
  EXPECT_TRUE(markdown_cache_misses(cache, after));
  prune_markdown_cache(cache, {});
  EXPECT_TRUE(cache.empty());
}

}  // namespace
}  // namespace zb::backend
