// Following a new list of rows: which rows an update left as they were, and the held list
// brought to the new one by keeping those rows and copying only the others.

#include "backend/messages/unchanged_rows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace zb::backend {
namespace {

// Bodies too long for a string's own buffer, so that a row kept by moving keeps its text's
// storage and a copied one does not.
wire::LocalMessage numbered_row(int n) {
  wire::LocalMessage message;
  message.client_event_id = *Uuid::parse(fmt::format("e0000000-0000-4000-8000-{:012}", n));
  message.body = fmt::format("the body of message number {} in the list", n);
  message.content_kind = "text";
  message.server_sequence = n;
  return message;
}

std::vector<wire::LocalMessage> rows_of(std::initializer_list<int> numbers) {
  std::vector<wire::LocalMessage> rows;
  for (const int n : numbers) rows.push_back(numbered_row(n));
  return rows;
}

TEST(UnchangedRows, FollowingGivesTheNewRowsAndKeepsTheUnchangedOnes) {
  struct Case {
    const char* what;
    std::vector<wire::LocalMessage> before;
    std::function<void(std::vector<wire::LocalMessage>&)> change;
  };
  const std::vector<Case> cases = {
      {"nothing changed", rows_of({1, 2, 3}), [](auto&) {}},
      {"one arrived", rows_of({1, 2, 3}), [](auto& rows) { rows.push_back(numbered_row(4)); }},
      {"the oldest dropped as one arrived", rows_of({1, 2, 3, 4}),
       [](auto& rows) {
         rows.erase(rows.begin());
         rows.push_back(numbered_row(5));
       }},
      {"one changed", rows_of({1, 2, 3}), [](auto& rows) { rows[1].pending = true; }},
      {"one went from the middle", rows_of({1, 2, 3, 4}),
       [](auto& rows) { rows.erase(rows.begin() + 1); }},
      {"the newest went", rows_of({1, 2, 3}), [](auto& rows) { rows.pop_back(); }},
      {"an older one came first", rows_of({2, 3, 4}),
       [](auto& rows) { rows.insert(rows.begin(), numbered_row(1)); }},
      {"one came between", rows_of({1, 3}), [](auto& rows) { rows.insert(rows.begin() + 1, numbered_row(2)); }},
      {"two swapped", rows_of({1, 2, 3}), [](auto& rows) { std::swap(rows[0], rows[1]); }},
      {"every row is new", rows_of({1, 2}), [](auto& rows) { rows = rows_of({7, 8, 9}); }},
      {"no rows left", rows_of({1, 2}), [](auto& rows) { rows.clear(); }},
      {"rows where there were none", {}, [](auto& rows) { rows = rows_of({1, 2}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<wire::LocalMessage> rows = c.before;
    c.change(rows);
    std::vector<wire::LocalMessage> held = c.before;
    std::vector<const char*> texts;
    for (const auto& message : held) texts.push_back(message.body.data());
    const std::vector<std::size_t> unchanged = find_unchanged_rows(held, rows);
    ASSERT_EQ(unchanged.size(), rows.size());
    std::vector<std::size_t> fresh;
    follow_unchanged_rows(held, unchanged, [&](std::size_t i) {
      fresh.push_back(i);
      return rows[i];
    });
    EXPECT_EQ(held, rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const bool kept = unchanged[i] != kNoUnchangedRow;
      EXPECT_EQ(kept, std::ranges::find(fresh, i) == fresh.end()) << "row " << i;
      if (kept) {
        EXPECT_EQ(c.before[unchanged[i]], rows[i]) << "row " << i;
        EXPECT_EQ(held[i].body.data(), texts[unchanged[i]]) << "row " << i << " was copied";
      }
    }
  }
}

// A row found is one with every field equal: a changed row, a swapped one or one that moved far
// counts as changed and is made afresh.
TEST(UnchangedRows, OnlyRowsEqualInEveryFieldAndNearTheirPlaceAreFound) {
  std::vector<wire::LocalMessage> before;
  for (int n = 0; n < 200; ++n) before.push_back(numbered_row(n));
  std::vector<wire::LocalMessage> rows(before.begin() + 10, before.end());
  rows[5].edited = true;
  rows.push_back(before[0]);  // far from where it was
  const std::vector<std::size_t> unchanged = find_unchanged_rows(before, rows);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const std::size_t expected = i == 5 || i + 1 == rows.size() ? kNoUnchangedRow : i + 10;
    EXPECT_EQ(unchanged[i], expected);
  }
}

}  // namespace
}  // namespace zb::backend
