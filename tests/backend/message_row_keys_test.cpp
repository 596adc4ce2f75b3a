// The row keys: one object per row with its content stamp and id, and stamps that change
// exactly when a row or one of its neighbours changes.

#include "backend/messages/message_row_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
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

// The entries of a JSON array of row keys, each of the fixed length.
std::vector<std::string> entries_of(std::string_view keys) {
  std::vector<std::string> entries;
  for (std::size_t at = 1; at + RowKeyCache::kEntryLength < keys.size();
       at += RowKeyCache::kEntryLength + 1) {
    entries.emplace_back(keys.substr(at, RowKeyCache::kEntryLength));
  }
  return entries;
}

std::size_t read_number(std::string_view& text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  EXPECT_EQ(error, std::errc()) << text;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

void read_literal(std::string_view& text, std::string_view literal) {
  ASSERT_TRUE(text.starts_with(literal)) << literal << " before " << text;
  text.remove_prefix(literal.size());
}

// The entries that `changes`, an answer of changes_since, gives when taken against `before`,
// the entries of the keys it was asked against: its runs taken from `before`, the rest of its
// entries between them. Its generation goes to `generation`.
std::vector<std::string> applied(std::string_view changes, const std::vector<std::string>& before,
                                 std::uint64_t& generation) {
  read_literal(changes, R"({"generation":)");
  generation = read_number(changes);
  read_literal(changes, R"(,"kept":[)");
  struct Run {
    std::size_t at, from, length;
  };
  std::vector<Run> runs;
  while (changes.starts_with('[')) {
    Run run{};
    read_literal(changes, "[");
    run.at = read_number(changes);
    read_literal(changes, ",");
    run.from = read_number(changes);
    read_literal(changes, ",");
    run.length = read_number(changes);
    read_literal(changes, "]");
    if (changes.starts_with(',')) changes.remove_prefix(1);
    EXPECT_GT(run.length, 0u);
    EXPECT_LE(run.from + run.length, before.size());
    if (!runs.empty()) {
      EXPECT_GE(run.at, runs.back().at + runs.back().length);
      EXPECT_GE(run.from, runs.back().from + runs.back().length);
    }
    runs.push_back(run);
  }
  read_literal(changes, R"(],"rows":)");
  EXPECT_TRUE(changes.ends_with('}'));
  const std::vector<std::string> fresh = entries_of(changes.substr(0, changes.size() - 1));
  std::vector<std::string> entries;
  std::size_t next = 0;
  for (const Run& run : runs) {
    while (entries.size() < run.at && next < fresh.size()) entries.push_back(fresh[next++]);
    EXPECT_EQ(entries.size(), run.at);
    for (std::size_t i = 0; i < run.length && run.from + i < before.size(); ++i) {
      entries.push_back(before[run.from + i]);
    }
  }
  while (next < fresh.size()) entries.push_back(fresh[next++]);
  return entries;
}

// After every update the changes since the keys before it, taken against those keys, give the
// new keys, and they keep every entry that did not change; against the new keys they keep all
// entries; against any other generation they hand out every entry.
TEST(RowKeyCache, ChangesSinceTheKeysBeforeGiveTheNewKeys) {
  struct Step {
    const char* name;
    std::vector<int> rows;
    std::size_t fresh;  // how many entries are handed out against the keys before
  };
  const Step steps[] = {
      {"the first rows", {1, 2, 3, 4, 5, 6}, 6},
      {"unchanged", {1, 2, 3, 4, 5, 6}, 0},
      {"the oldest row drops as a new one comes", {2, 3, 4, 5, 6, 7}, 3},
      {"an older page comes first", {0, 1, 2, 3, 4, 5, 6, 7}, 3},
      {"a row goes from the middle", {0, 1, 2, 4, 5, 6, 7}, 2},
      {"two rows swap", {0, 2, 1, 4, 5, 6, 7}, 4},
      {"the last row goes", {0, 2, 1, 4, 5, 6}, 1},
      {"no rows", {}, 0},
      {"rows again", {8, 9}, 2},
  };
  RowKeyCache cache;
  MarkdownCache markdown;
  std::vector<std::string> before;
  std::uint64_t before_generation = cache.generation();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<wire::LocalMessage> rows;
    for (const int n : step.rows) rows.push_back(row(n));
    const std::vector<std::string> keys = entries_of(cache.keys(rows, markdown));
    ASSERT_EQ(keys.size(), rows.size());
    std::uint64_t generation = 0;
    const std::string changes = cache.changes_since(before_generation);
    EXPECT_EQ(applied(changes, before, generation), keys) << changes;
    EXPECT_EQ(generation, cache.generation());
    EXPECT_EQ(entries_of(changes.substr(changes.find(R"("rows":)") + 7)).size(), step.fresh);
    EXPECT_EQ(applied(cache.changes_since(generation), keys, generation), keys);
    EXPECT_EQ(cache.changes_since(generation + 1),
              R"({"generation":)" + std::to_string(generation) + R"(,"kept":[],"rows":)" +
                  message_row_keys(rows, markdown) + "}");
    before = keys;
    before_generation = generation;
  }
}

}  // namespace
}  // namespace zb::backend
