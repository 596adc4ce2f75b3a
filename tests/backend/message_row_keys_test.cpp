// The row keys: one object per row with its content stamp and id, and stamps that change
// exactly when a row or one of its neighbours changes.

#include "backend/message_row_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zb::backend {
namespace {

wire::LocalMessage row(int n) {
  wire::LocalMessage message;
  message.client_event_id = *Uuid::parse("e0000000-0000-4000-8000-00000000000" + std::to_string(n));
  message.body = "text " + std::to_string(n);
  message.content_kind = "text";
  message.server_sequence = n;
  return message;
}

bool is_lower_hex(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The stamps of the row keys, checked entry by entry against the exact form.
std::vector<std::string> stamps(const std::vector<wire::LocalMessage>& rows,
                                const MarkdownCache& markdown = {}) {
  const std::string keys = message_row_keys(rows, markdown);
  constexpr std::string_view kStampKey = R"({"contentStamp":")";
  constexpr std::string_view kIdKey = R"(","eventId":")";
  std::vector<std::string> found;
  std::string_view rest(keys);
  EXPECT_TRUE(rest.starts_with('[') && rest.ends_with(']')) << keys;
  rest = rest.substr(1, rest.size() - 2);
  for (const wire::LocalMessage& row : rows) {
    if (!found.empty()) {
      EXPECT_TRUE(rest.starts_with(',')) << keys;
      rest.remove_prefix(1);
    }
    const std::string entry =
        std::string(rest.substr(0, kStampKey.size() + 64 + kIdKey.size() + 38));
    const std::string stamp = entry.substr(kStampKey.size(), 64);
    EXPECT_EQ(entry, std::string(kStampKey) + stamp + std::string(kIdKey) +
                         row.client_event_id.to_string() + "\"}");
    EXPECT_TRUE(is_lower_hex(stamp)) << stamp;
    found.push_back(stamp);
    rest.remove_prefix(std::min(rest.size(), entry.size()));
  }
  EXPECT_TRUE(rest.empty()) << keys;  // nothing besides the entries
  return found;
}

TEST(MessageRowKeys, EmptyListAndFormat) {
  EXPECT_EQ(message_row_keys({}, {}), "[]");
  EXPECT_EQ(stamps({row(1), row(2)}).size(), 2u);
}

TEST(MessageRowKeys, AStampFollowsItsRowAndNeighbours) {
  std::vector<wire::LocalMessage> rows = {row(1), row(2), row(3), row(4)};
  const auto before = stamps(rows);
  EXPECT_EQ(stamps(rows), before);

  rows.push_back(row(5));
  const auto appended = stamps(rows);
  EXPECT_EQ(appended[0], before[0]);
  EXPECT_EQ(appended[1], before[1]);
  EXPECT_EQ(appended[2], before[2]);
  EXPECT_NE(appended[3], before[3]);  // its next neighbour appeared

  // An absent value differs from an empty or zero one.
  rows[1].last_error = "";
  const auto errored = stamps(rows);
  EXPECT_NE(errored[0], appended[0]);
  EXPECT_NE(errored[1], appended[1]);
  EXPECT_NE(errored[2], appended[2]);
  EXPECT_EQ(errored[3], appended[3]);
  rows[1].last_error.reset();
  rows[1].edited_at_ms = 0;
  EXPECT_NE(stamps(rows)[1], appended[1]);
}

TEST(MessageRowKeys, RenderedHtmlChangesOnlyItsOwnRowsStamp) {
  std::vector<wire::LocalMessage> rows = {row(1), row(2), row(3)};
  const auto bare = stamps(rows);
  MarkdownCache markdown;
  markdown[rows[1].client_event_id] = {rows[1].body, {"<p>text 2</p>", "text 2"}};
  const auto rendered = stamps(rows, markdown);
  EXPECT_EQ(rendered[0], bare[0]);
  EXPECT_NE(rendered[1], bare[1]);
  EXPECT_EQ(rendered[2], bare[2]);
  markdown[rows[1].client_event_id].rendered.html = "<p>other</p>";
  EXPECT_NE(stamps(rows, markdown)[1], rendered[1]);
}

// The cache kept across updates gives, after each step, the keys computed afresh: a row
// whose field, neighbour or HTML changed never keeps a stale stamp.
TEST(RowKeyCache, EveryUpdateGivesTheKeysComputedAfresh) {
  std::vector<wire::LocalMessage> rows = {row(1), row(2), row(3), row(4), row(5)};
  MarkdownCache markdown;
  struct Step {
    const char* name;
    void (*change)(std::vector<wire::LocalMessage>&, MarkdownCache&);
  };
  const Step steps[] = {
      {"unchanged", [](auto&, auto&) {}},
      {"a field of the middle row", [](auto& rows, auto&) { rows[2].pending = true; }},
      {"an optional value appears", [](auto& rows, auto&) { rows[0].edited_at_ms = 0; }},
      {"html arrives",
       [](auto& rows, auto& markdown) {
         markdown[rows[3].client_event_id] = {rows[3].body, {"<p>4</p>", "4"}};
       }},
      {"html changes",
       [](auto& rows, auto& markdown) {
         markdown[rows[3].client_event_id].rendered.html = "<p>four</p>";
       }},
      {"nothing again", [](auto&, auto&) {}},
      {"two rows swap", [](auto& rows, auto&) { std::swap(rows[1], rows[2]); }},
      {"an older row comes first", [](auto& rows, auto&) { rows.insert(rows.begin(), row(0)); }},
      {"the last row goes", [](auto& rows, auto&) { rows.pop_back(); }},
      {"a row goes from the middle", [](auto& rows, auto&) { rows.erase(rows.begin() + 2); }},
      {"the oldest row drops as a new one comes",
       [](auto& rows, auto&) {
         rows.erase(rows.begin());
         rows.push_back(row(6));
       }},
      {"the newest row moves first",
       [](auto& rows, auto&) { std::rotate(rows.begin(), rows.end() - 1, rows.end()); }},
      {"html goes", [](auto&, auto& markdown) { markdown.clear(); }},
      {"every row",
       [](auto& rows, auto&) {
         rows = {row(7), row(8)};
       }},
      {"no rows", [](auto& rows, auto&) { rows.clear(); }},
      {"rows again",
       [](auto& rows, auto&) {
         rows = {row(8), row(7), row(9)};
       }},
  };
  RowKeyCache cache;
  std::string last = "[]";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(rows, markdown);
    const std::uint64_t generation = cache.generation();
    const std::string keys = cache.keys(rows, markdown);
    EXPECT_EQ(keys, message_row_keys(rows, markdown));
    // The generation tells the bridge whether to hand out a new text.
    EXPECT_EQ(cache.generation() != generation, keys != last);
    last = keys;
  }
}

}  // namespace
}  // namespace zb::backend
