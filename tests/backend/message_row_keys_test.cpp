// The row keys: one object per row with its content stamp and id, and stamps that change
// exactly when a row or one of its neighbours changes.

#include "backend/message_row_keys.hpp"

#include <gtest/gtest.h>

#include <regex>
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

std::vector<std::string> stamps(const std::vector<wire::LocalMessage>& rows) {
  const std::string keys = message_row_keys(rows);
  static const std::regex kEntry(
      R"re(\{"contentStamp":"([0-9a-f]{64})","eventId":"([0-9a-f-]{36})"\})re");
  std::vector<std::string> found;
  std::string rebuilt = "[";
  for (auto it = std::sregex_iterator(keys.begin(), keys.end(), kEntry);
       it != std::sregex_iterator(); ++it) {
    if (!found.empty()) rebuilt += ",";
    rebuilt += it->str();
    EXPECT_EQ((*it)[2].str(), rows[found.size()].client_event_id.to_string());
    found.push_back((*it)[1].str());
  }
  EXPECT_EQ(rebuilt + "]", keys);  // nothing besides the entries
  return found;
}

TEST(MessageRowKeys, EmptyListAndFormat) {
  EXPECT_EQ(message_row_keys({}), "[]");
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

}  // namespace
}  // namespace zb::backend
