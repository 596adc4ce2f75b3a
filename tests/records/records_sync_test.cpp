// The event stream, the conversation records and the group envelope: read only.

#include <gtest/gtest.h>

#include "records_test_support.hpp"
#include "zb/wire/records/sync.hpp"

namespace zb::wire::records_test {
namespace {

static_assert(!WireRecord<CreateConversationRequest>, "the creation request has no reader");
static_assert(!Writable<SyncV2Response> && !Writable<SyncV2Event> && !Writable<Conversation> &&
                  !Writable<GroupOlmEnvelope> && !Writable<V2ConversationsResponse>,
              "records the program only reads have no writer");

// 2023-11-14T22:13:20Z
DateTime created_at() {
  return DateTime{2023, 11, 14, 22, 13, 20, 0, 0};
}

const std::vector<std::pair<std::string, std::string>> kEventMembers = {
    {"server_sequence", "42"},
    {"event_order", "7"},
    {"conversation_id", in_quotes(kIdA)},
    {"sender_device_id", in_quotes(kIdB)},
    {"client_event_id", in_quotes(kIdC)},
    {"event_kind", R"("message.olm.v1")"},
    {"created_at", R"("2023-11-14T22:13:20Z")"},
    {"ciphertext", R"("eyJ0eXBlIjowfQ")"},
};

// The event object without the member `left_out`.
std::string event_text(std::string_view left_out = "", std::string_view extra = "") {
  std::string text = "{";
  for (const auto& [key, value] : kEventMembers) {
    if (key == left_out) continue;
    if (text.size() > 1) text += ",";
    text += in_quotes(key) + ":" + value;
  }
  return text + std::string(extra) + "}";
}

SyncV2Event event() {
  return SyncV2Event{
      42, 7, id(kIdA), id(kIdB), id(kIdC), "message.olm.v1", created_at(), "eyJ0eXBlIjowfQ"};
}

TEST(SyncV2Response, ReadsPagesOfEvents) {
  expect_accepted<SyncV2Response>({
      {"one_event", R"({"events":[)" + event_text() + R"(],"next_cursor":"c2","has_more":true})",
       SyncV2Response{{event()}, "c2", true}},
      {"empty_page", R"({"events":[],"next_cursor":"","has_more":false})",
       SyncV2Response{{}, "", false}},
  });
  expect_refused<SyncV2Response>({
      {"next_cursor_null", R"({"events":[],"next_cursor":null,"has_more":false})",
       FailureKind::invalid_type, "invalid type: null, expected a string"},
      {"has_more_missing", R"({"events":[],"next_cursor":"c"})", FailureKind::missing_key,
       "missing key `has_more`"},
      {"one_bad_event_fails_the_page",
       R"({"events":[)" + event_text() + "," + event_text("ciphertext") +
           R"(],"next_cursor":"c","has_more":false})",
       FailureKind::missing_key, "missing key `ciphertext`"},
      {"string_for_an_event", R"({"events":["e"],"next_cursor":"c","has_more":false})",
       FailureKind::invalid_type, "invalid type: string \"e\", expected struct SyncV2Event"},
  });
}

TEST(SyncV2Event, NeedsEveryKeyAndIgnoresOthers) {
  std::vector<Refused> missing;
  for (const auto& [key, value] : kEventMembers) {
    missing.push_back(
        {"without_" + key, event_text(key), FailureKind::missing_key, "missing key `" + key + "`"});
  }
  expect_refused<SyncV2Event>(missing);
  expect_accepted<SyncV2Event>({
      {"extra_key", event_text("", R"(,"server_note":{"a":[1,2]})"), event()},
      {"array_form",
       "[42,7," + in_quotes(kIdA) + "," + in_quotes(kIdB) + "," + in_quotes(kIdC) +
           R"(,"message.olm.v1","2023-11-14T22:13:20Z","eyJ0eXBlIjowfQ"])",
       event()},
  });
}

TEST(SyncV2Event, KeepsTheCiphertextAsTextWhateverItsEncoding) {
  for (const std::string ciphertext : {"ab+/==", "a=", "not base64 at all"}) {
    std::string text = event_text("ciphertext", R"(,"ciphertext":")" + ciphertext + "\"");
    EXPECT_EQ(read<SyncV2Event>(text).value().ciphertext, ciphertext);
  }
}

TEST(SyncV2Event, ReadsTheCreationTimeWithItsOffset) {
  const std::string text =
      event_text("created_at", R"(,"created_at":"2023-11-14T23:13:20.5+01:00")");
  const DateTime when = read<SyncV2Event>(text).value().created_at;
  EXPECT_EQ(when, (DateTime{2023, 11, 14, 23, 13, 20, 500000000, 60}));
  EXPECT_EQ(when.unix_ms(), 1700000000500);
  expect_refused<SyncV2Event>({
      {"not_a_date", event_text("created_at", R"(,"created_at":"yesterday")"), FailureKind::date,
       "invalid date-time: expected a four-digit year"},
      {"number_for_date", event_text("created_at", R"(,"created_at":1700000000)"),
       FailureKind::invalid_type,
       "invalid type: integer `1700000000`, expected an RFC 3339 date-time string"},
  });
}

TEST(SyncErrorAndRecovery, ReadTheirKeys) {
  expect_accepted<SyncErrorResponse>({
      {"stale", R"({"code":"cursor_stale","message":"cursor expired","retryable":false})",
       SyncErrorResponse{"cursor_stale", "cursor expired", false}},
  });
  expect_refused<SyncErrorResponse>({
      {"retryable_as_text", R"({"code":"x","message":"y","retryable":"yes"})",
       FailureKind::invalid_type, "invalid type: string \"yes\", expected a boolean"},
  });
  expect_accepted<RecoverCursorResponse>({
      {"object", R"({"cursor":"c9","acknowledged_event_order":18446744073709551615})",
       RecoverCursorResponse{"c9", 18446744073709551615u}},
      {"array", R"(["c9",3])", RecoverCursorResponse{"c9", 3}},
  });
  expect_refused<RecoverCursorResponse>({
      {"order_as_float", R"({"cursor":"c","acknowledged_event_order":1.0})",
       FailureKind::invalid_type, "invalid type: floating-point number `1.0`, expected uint64"},
  });
}

TEST(V2Conversation, ReadsAnyKindAndAnOptionalTitle) {
  const std::string head = R"({"conversation_id":)" + in_quotes(kIdA);
  const std::string tail = R"(,"member_device_ids":[)" + in_quotes(kIdB) + "," + in_quotes(kIdC) +
                           R"(],"created_at":"2023-11-14T22:13:20Z"})";
  const auto conversation = [](std::string kind, std::optional<std::string> title) {
    return V2Conversation{
        id(kIdA), std::move(kind), std::move(title), {id(kIdB), id(kIdC)}, created_at()};
  };
  expect_accepted<V2Conversation>({
      {"group_with_title", head + R"(,"kind":"group","title":"Team")" + tail,
       conversation("group", "Team")},
      {"title_absent", head + R"(,"kind":"direct")" + tail, conversation("direct", std::nullopt)},
      {"title_null", head + R"(,"kind":"direct","title":null)" + tail,
       conversation("direct", std::nullopt)},
      {"other_kind", head + R"(,"kind":"channel")" + tail, conversation("channel", std::nullopt)},
  });
  expect_accepted<V2ConversationsResponse>({
      {"empty_list", R"({"conversations":[]})", V2ConversationsResponse{}},
      {"one_entry", R"({"conversations":[)" + head + R"(,"kind":"group")" + tail + "]}",
       V2ConversationsResponse{{conversation("group", std::nullopt)}}},
  });
  expect_refused<V2ConversationsResponse>({
      {"short_array", "[]", FailureKind::invalid_length,
       "invalid length 0, expected struct V2ConversationsResponse with 1 element"},
      {"bad_member_fails_the_list",
       R"({"conversations":[)" + head + R"(,"kind":"group","member_device_ids":["x"]}]})",
       FailureKind::uuid,
       "invalid UUID: invalid length: expected 32, 36, 38 or 45 characters, found 1"},
  });
}

TEST(CreateConversationResponse, ReadsTheConversationWithAStrictKind) {
  const std::string conversation = R"({"id":)" + in_quotes(kIdA) +
                                   R"(,"kind":"group","member_device_ids":[)" + in_quotes(kIdB) +
                                   R"(],"created_at":"2023-11-14T22:13:20Z"})";
  expect_accepted<CreateConversationResponse>({
      {"group", R"({"conversation":)" + conversation + "}",
       CreateConversationResponse{
           Conversation{id(kIdA), ConversationKind::group, {id(kIdB)}, created_at()}}},
      {"kind_in_object_form",
       R"({"conversation":{"id":)" + in_quotes(kIdA) +
           R"(,"kind":{"direct":null},"member_device_ids":[],"created_at":"2023-11-14T22:13:20Z"}})",
       CreateConversationResponse{
           Conversation{id(kIdA), ConversationKind::direct, {}, created_at()}}},
  });
  std::string channel = conversation;
  channel.replace(channel.find("group"), 5, "channel");
  expect_refused<CreateConversationResponse>({
      {"other_kind", R"({"conversation":)" + channel + "}", FailureKind::unknown_text,
       "unknown variant `channel`, expected one of `direct`, `group`"},
      {"no_conversation", "{}", FailureKind::missing_key, "missing key `conversation`"},
      {"title_is_not_a_key_of_it",
       R"({"conversation":{"id":)" + in_quotes(kIdA) + R"(,"title":"x","kind":"direct"}})",
       FailureKind::missing_key, "missing key `member_device_ids`"},
  });
}

TEST(CreateConversationRequest, WritesKindMembersAndTitle) {
  const CreateConversationRequest direct{ConversationKind::direct, {id(kIdB)}, std::nullopt};
  const std::string direct_golden =
      R"({"kind":"direct","member_device_ids":[)" + in_quotes(kIdB) + R"(],"title":null})";
  EXPECT_EQ(write_create_conversation_request(direct), direct_golden);
  EXPECT_EQ(
      write_create_conversation_request({ConversationKind::group, {id(kIdB), id(kIdC)}, "Team"}),
      R"({"kind":"group","member_device_ids":[)" + in_quotes(kIdB) + "," + in_quotes(kIdC) +
          R"(],"title":"Team"})");
  expect_json_body_rules([&](FakeRequest& r) { json_body_create_conversation(r, direct); },
                         direct_golden);
}

TEST(GroupOlmEnvelope, ReadsEntriesAsByteArrays) {
  const std::string head = R"({"version":2,"conversation_id":)" + in_quotes(kIdA) +
                           R"(,"client_event_id":)" + in_quotes(kIdC) + R"(,"entries":)";
  expect_accepted<GroupOlmEnvelope>({
      {"version_not_checked",
       head + R"([{"recipient_device_id":)" + in_quotes(kIdB) + R"(,"ciphertext":[123,125]}]})",
       GroupOlmEnvelope{2, id(kIdA), id(kIdC), {GroupOlmEntry{id(kIdB), {123, 125}}}}},
      {"no_entries", head + "[]}", GroupOlmEnvelope{2, id(kIdA), id(kIdC), {}}},
  });
  expect_refused<GroupOlmEnvelope>({
      {"ciphertext_as_text",
       head + R"([{"recipient_device_id":)" + in_quotes(kIdB) + R"(,"ciphertext":"e30"}]})",
       FailureKind::invalid_type, "invalid type: string \"e30\", expected a byte array"},
      {"byte_above_255",
       head + R"([{"recipient_device_id":)" + in_quotes(kIdB) + R"(,"ciphertext":[1,256]}]})",
       FailureKind::invalid_value, "invalid value: integer `256`, expected uint8"},
      {"entries_missing",
       R"({"version":1,"conversation_id":)" + in_quotes(kIdA) + R"(,"client_event_id":)" +
           in_quotes(kIdC) + "}",
       FailureKind::missing_key, "missing key `entries`"},
  });
}

}  // namespace
}  // namespace zb::wire::records_test
