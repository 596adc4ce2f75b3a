// The rendered Markdown of a list of rows: which rows get an entry, which entries a new list
// keeps, and when a rendering is worth starting.

#include "backend/messages/markdown_cache.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/messages/unchanged_rows.hpp"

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
  EXPECT_TRUE(rows_missing_markdown(cache, rows).empty());
  EXPECT_TRUE(rows_missing_markdown({}, std::vector{rows[1], rows[2]}).empty());
  const auto missing = rows_missing_markdown({}, rows);
  ASSERT_EQ(missing.size(), 3u);
  EXPECT_EQ(missing[0], rows[0]);
  EXPECT_EQ(missing[1], rows[4]);
  EXPECT_EQ(missing[2], rows[5]);
}

void prune(MarkdownCache& cache, const std::vector<wire::LocalMessage>& before,
           const std::vector<wire::LocalMessage>& after) {
  prune_markdown_cache(cache, before, after, find_unchanged_rows(before, after));
}

TEST(MarkdownCache, PruningKeepsTheEntriesOfTheRowsStillHeldAsTheyWere) {
  const std::vector<wire::LocalMessage> before = {row(1, "text", "stays"), row(2, "text", "goes"),
                                                  row(3, "text", "old body"),
                                                  row(4, "text", "kind changes")};
  MarkdownCache cache = render_markdown_cache(before);
  const std::vector<wire::LocalMessage> after = {row(1, "text", "stays"),
                                                 row(3, "text", "edited body"),
                                                 row(4, "call_offer", "kind changes")};
  prune(cache, before, after);
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_NE(markdown_entry(cache, after[0]), nullptr);
  // An edited message shows its new body, not its old rendering, until it is rendered again.
  EXPECT_EQ(markdown_entry(cache, after[1]), nullptr);
  EXPECT_EQ(rows_missing_markdown(cache, after), std::vector{after[1]});
  prune(cache, after, {});
  EXPECT_TRUE(cache.empty());
}

// Pruning walks the rows in their order; rows that moved far, came back with the same body or
// dropped off the front are judged by their identifier and body all the same.
TEST(MarkdownCache, PruningFollowsRowsThatMovedFar) {
  std::vector<wire::LocalMessage> before;
  for (int n = 0; n < 200; ++n) {
    wire::LocalMessage message = row(0, "text", "body " + std::to_string(n));
    message.client_event_id = *Uuid::parse(fmt::format("e0000000-0000-4000-8000-{:012}", n));
    before.push_back(std::move(message));
  }
  MarkdownCache cache = render_markdown_cache(before);
  std::vector<wire::LocalMessage> after(before.begin() + 10, before.end());
  after.push_back(before[5]);                // far from where it was, unchanged
  after.insert(after.begin(), before[150]);  // a copy far ahead of its place
  after.erase(after.begin() + 141);          // ... and gone from there
  after[100].body = "edited";                // in place, with another body
  prune(cache, before, after);
  EXPECT_EQ(cache.size(), after.size() - 1);
  for (const wire::LocalMessage& message : after) {
    SCOPED_TRACE(message.body);
    EXPECT_EQ(markdown_entry(cache, message) != nullptr, message.body != "edited");
  }
  EXPECT_EQ(markdown_entry(cache, before[0]), nullptr) << "dropped off the front";
}

}  // namespace
}  // namespace zb::backend
