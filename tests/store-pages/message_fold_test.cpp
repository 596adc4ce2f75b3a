// Folding edits and deletions into a page: every order of edit, delete and target, senders,
// malformed bodies, text bounds and queued edits.

#include <gtest/gtest.h>

#include "pages_test_support.hpp"
#include "zb/store/message_pages.hpp"

namespace zb::store::testing {
namespace {

using wire::LocalMessage;

// Feeds hand-built rows to fold_message_edits and compares what is left with short summaries.
// message() makes a text row whose id, body and time derive from one number, change() turns such a
// row into an edit or deletion, and edit_of() and delete_of() write the JSON bodies. summarize()
// reduces the folded rows to Folded values, finding each number again from the id. The last test
// runs the folding through load_message_page, on stored events and a queued edit.
LocalMessage message(std::uint64_t n, const Uuid& sender = kPeerDevice) {
  LocalMessage row;
  row.client_event_id = event_id(n);
  row.sender_device_id = sender;
  row.body = fmt::format("m{}", n);
  row.content_kind = "text";
  row.raw_body = bytes(row.body);
  row.created_at_ms = static_cast<std::int64_t>(n) * 10;
  return row;
}

// The change is carried by raw_body alone; body stays "m2" for event 2, which becomes visible if
// the row is not folded away.
LocalMessage change(std::uint64_t n, std::string_view kind, std::string_view body,
                    const Uuid& sender = kPeerDevice, bool pending = false) {
  LocalMessage row = message(n, sender);
  row.content_kind = std::string(kind);
  row.raw_body = bytes(body);
  row.pending = pending;
  return row;
}

// The doubled braces are fmt's escape for single ones. The text goes in unescaped, so a quote or
// backslash in it would break the JSON.
std::string edit_of(std::uint64_t target, std::string_view text) {
  return fmt::format(R"({{"target":"{}","text":"{}"}})", event_id(target).to_string(), text);
}

std::string delete_of(std::uint64_t target) {
  return fmt::format(R"({{"target":"{}"}})", event_id(target).to_string());
}

// What is left of a row after the fold.
struct Folded {
  std::uint64_t n;
  std::string body;
  std::optional<std::int64_t> edited_at_ms = std::nullopt;  // set exactly when edited
  bool pending = false;

  friend bool operator==(const Folded&, const Folded&) = default;
};

std::vector<Folded> summarize(const std::vector<LocalMessage>& rows) {
  std::vector<Folded> out;
  for (const LocalMessage& row : rows) {
    // The flag and the time are checked for agreement on each row here, which lets Folded leave
    // the flag out.
    EXPECT_EQ(row.edited, row.edited_at_ms.has_value());
    std::uint64_t n = 0;
    // The search covers event numbers 1 to 99; a row with any other id would be reported as 0.
    for (std::uint64_t candidate = 1; candidate < 100; ++candidate) {
      if (event_id(candidate) == row.client_event_id) n = candidate;
    }
    out.push_back({n, row.body, row.edited_at_ms, row.pending});
  }
  return out;
}

TEST(FoldMessageEdits, AppliesEditsAndDeletionsInMergedOrder) {
  const std::string braced = "{" + event_id(1).to_string() + "}";
  std::string digits = event_id(1).to_string();
  std::erase(digits, '-');
  struct Case {
    std::string name;
    std::vector<LocalMessage> rows;
    std::vector<Folded> expected;
  };
  // Rows fold in the order given, and a change acts only on an earlier row from the same sender.
  // Event n has the time n * 10, so an edit by event 2 gives edited_at_ms 20 and one by event 3
  // gives 30. Edit and delete rows vanish even when they have no effect: an edit aimed at edit row
  // 2 changes nothing and event 1 keeps "a". The kind "Delete" is no deletion to the fold, so that
  // row stays as an ordinary message.
  const std::vector<Case> cases = {
      {"edit after its target", {message(1), change(2, "edit", edit_of(1, "  new  "))},
       {{1, "new", 20}}},
      {"edit before its target", {change(2, "edit", edit_of(1, "new")), message(1)}, {{1, "m1"}}},
      {"edit by another device", {message(1), change(2, "edit", edit_of(1, "new"), kThirdDevice)},
       {{1, "m1"}}},
      {"two edits, the later wins",
       {message(1), change(2, "edit", edit_of(1, "first")), change(3, "edit", edit_of(1, "second"))},
       {{1, "second", 30}}},
      {"edit of blanks", {message(1), change(2, "edit", edit_of(1, "   "))}, {{1, "m1"}}},
      {"edit of 4096 bytes", {message(1), change(2, "edit", edit_of(1, std::string(4096, 'x')))},
       {{1, std::string(4096, 'x'), 20}}},
      {"edit of 4097 bytes", {message(1), change(2, "edit", edit_of(1, std::string(4097, 'x')))},
       {{1, "m1"}}},
      {"edit without text",
       {message(1), change(2, "edit", delete_of(1))}, {{1, "m1"}}},
      {"edit with a number as text",
       {message(1), change(2, "edit", fmt::format(R"({{"target":"{}","text":5}})",
                                                  event_id(1).to_string()))},
       {{1, "m1"}}},
      {"queued edit marks the target pending",
       {message(1, kOwnDevice), change(2, "edit", edit_of(1, "fixed"), kOwnDevice, true)},
       {{1, "fixed", 20, true}}},
      {"delete after its target", {message(1), message(2), change(3, "delete", delete_of(1))},
       {{2, "m2"}}},
      {"delete before its target", {change(3, "delete", delete_of(1)), message(1)}, {{1, "m1"}}},
      {"delete twice",
       {message(1), change(2, "delete", delete_of(1)), change(3, "delete", delete_of(1)),
        message(4)},
       {{4, "m4"}}},
      {"delete by another device",
       {message(1), change(2, "delete", delete_of(1), kThirdDevice)}, {{1, "m1"}}},
      {"edit then delete",
       {message(1), change(2, "edit", edit_of(1, "new")), change(3, "delete", delete_of(1))}, {}},
      {"delete then edit",
       {message(1), change(2, "delete", delete_of(1)), change(3, "edit", edit_of(1, "new"))}, {}},
      {"edit of an edit row",
       {message(1), change(2, "edit", edit_of(1, "a")), change(3, "edit", edit_of(2, "b"))},
       {{1, "a", 20}}},
      {"braced target", {message(1), change(2, "edit", R"({"target":")" + braced + R"(","text":"b"})")},
       {{1, "b", 20}}},
      {"32-digit target", {message(1), change(2, "edit", R"({"target":")" + digits + R"(","text":"d"})")},
       {{1, "d", 20}}},
      {"URN target",
       {message(1), change(2, "delete", R"({"target":"urn:uuid:)" + event_id(1).to_string() + "\"}")},
       {}},
      {"body not JSON", {message(1), change(2, "delete", "\xFF")}, {{1, "m1"}}},
      {"target not a string", {message(1), change(2, "delete", R"({"target":1})")}, {{1, "m1"}}},
      {"target not a UUID", {message(1), change(2, "delete", R"({"target":"m1"})")}, {{1, "m1"}}},
      {"unknown target", {message(1), change(2, "delete", delete_of(9))}, {{1, "m1"}}},
      {"kinds compared exactly", {message(1), change(2, "Delete", delete_of(1))},
       {{1, "m1"}, {2, "m2"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summarize(fold_message_edits(c.rows)), c.expected) << c.name;
  }
}

class FoldInPage : public PagesTest {};

TEST_F(FoldInPage, QueuedEditOfASentMessageShowsPending) {
  cache(1, kOwnDevice);
  decrypt(event_id(1), "text", "typo");
  // The edit waits in the plaintext queue with a time of 5000 ms past the base, so it sorts after
  // the message it changes.
  plaintext_row(event_id(2), "edit", edit_of(1, "fixed"), kBaseMs + 5000);
  cache(3);
  decrypt(event_id(3), "text", "reply");
  cache(4);
  decrypt(event_id(4), "delete", delete_of(3));

  auto rows = load_message_page(store_, kConversation, kOwnDevice, 50);
  ASSERT_TRUE(rows) << error_text(rows);
  // Four rows go in and one comes out: the edit and the deletion are folded away, and the deletion
  // takes event 3 with it.
  ASSERT_EQ(rows->size(), 1u);
  const LocalMessage& row = rows->front();
  EXPECT_EQ(row.client_event_id, event_id(1));
  EXPECT_EQ(row.body, "fixed");
  // The new text goes to body; raw_body keeps what was first sent.
  EXPECT_EQ(text_of(row.raw_body), "typo");
  EXPECT_TRUE(row.edited);
  EXPECT_EQ(row.edited_at_ms, kBaseMs + 5000);
  // The message itself is acknowledged; it shows as pending because its edit still waits to be
  // sent.
  EXPECT_TRUE(row.pending);
  EXPECT_FALSE(row.failed);
}

}  // namespace
}  // namespace zb::store::testing
