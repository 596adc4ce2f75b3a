// The local message row: its debug form and the failed-attempt rule.

#include <gtest/gtest.h>

#include "records_test_support.hpp"
#include "zb/wire/records/local_message.hpp"

namespace zb::wire::records_test {
namespace {

LocalMessage synced_hi() {
  return LocalMessage{id(kIdA),      id(kIdB),     "hi",  "text", {104, 105},
                      1700000000000, true,         false, false,  std::nullopt,
                      false,         std::nullopt, 42};
}

std::string debug_with_body(std::string_view body_form) {
  return "LocalMessage { client_event_id: " + std::string(kIdA) +
         ", sender_device_id: " + std::string(kIdB) + ", body: " + std::string(body_form) +
         ", content_kind: \"text\", raw_body: [104, 105], created_at_ms: 1700000000000, own: true, "
         "pending: false, failed: false, last_error: None, edited: false, edited_at_ms: None, "
         "server_sequence: Some(42) }";
}

TEST(LocalMessageDebugForm, ListsEveryFieldInDeclarationOrder) {
  EXPECT_EQ(local_message_debug_text(synced_hi()), debug_with_body("\"hi\""));

  const LocalMessage queued{id(kIdC), id(kIdB), "draft",     "voice", {},
                            -5,       true,     true,        true,    "send failed: \"timeout\"",
                            true,     -7,       std::nullopt};
  EXPECT_EQ(
      local_message_debug_text(queued),
      "LocalMessage { client_event_id: " + std::string(kIdC) +
          ", sender_device_id: " + std::string(kIdB) +
          ", body: \"draft\", content_kind: \"voice\", raw_body: [], created_at_ms: -5, own: true, "
          "pending: true, failed: true, last_error: Some(\"send failed: \\\"timeout\\\"\"), "
          "edited: true, edited_at_ms: Some(-7), server_sequence: None }");
}

TEST(LocalMessageDebugForm, EscapesTextsSoThatEveryValueStaysDistinct) {
  struct Case {
    const char* name;
    std::string body;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"quote_backslash_line_feed", "a\"b\\c\nd", R"("a\"b\\c\nd")"},
      {"nul_return_tab", std::string("x\0y\rz\t", 6), R"("x\0y\rz\t")"},
      {"other_controls_by_code_point", "\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"c1_control", "\xc2\x85", R"("\u{85}")"},
      {"line_separator", "\xe2\x80\xa8", R"("\u{2028}")"},
      {"non_ascii_as_is", "\xc3\xa9 \xf0\x9f\x98\x80 /", "\"\xc3\xa9 \xf0\x9f\x98\x80 /\""},
      {"byte_outside_utf8", "a\xff", R"("a\x{ff}")"},
      {"truncated_sequence", "\xe2\x82", R"("\x{e2}\x{82}")"},
      {"empty", "", R"("")"},
  };
  for (const auto& c : cases) {
    LocalMessage message = synced_hi();
    message.body = c.body;
    EXPECT_EQ(local_message_debug_text(message), debug_with_body(c.shown)) << c.name;
  }
}

TEST(LocalMessageDebugForm, ChangesWithEveryField) {
  const std::string base = local_message_debug_text(synced_hi());
  const std::vector<void (*)(LocalMessage&)> changes = {
      [](LocalMessage& m) { m.client_event_id.bytes[15] ^= 1; },
      [](LocalMessage& m) { m.sender_device_id.bytes[0] ^= 1; },
      [](LocalMessage& m) { m.body += "!"; },
      [](LocalMessage& m) { m.content_kind = "edit"; },
      [](LocalMessage& m) { m.raw_body.push_back(0); },
      [](LocalMessage& m) { m.created_at_ms += 1; },
      [](LocalMessage& m) { m.own = false; },
      [](LocalMessage& m) { m.pending = true; },
      [](LocalMessage& m) { m.failed = true; },
      [](LocalMessage& m) { m.last_error = ""; },
      [](LocalMessage& m) { m.edited = true; },
      [](LocalMessage& m) { m.edited_at_ms = 0; },
      [](LocalMessage& m) { m.server_sequence.reset(); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    LocalMessage changed = synced_hi();
    changes[i](changed);
    EXPECT_NE(local_message_debug_text(changed), base) << "field " << i;
  }
}

TEST(LocalMessageRow, FailsFromTheTenthAttempt) {
  EXPECT_FALSE(queued_row_failed(0));
  EXPECT_FALSE(queued_row_failed(9));
  EXPECT_TRUE(queued_row_failed(10));
  EXPECT_TRUE(queued_row_failed(4000000000u));
}

}  // namespace
}  // namespace zb::wire::records_test
