// The shared enumerations: text form, one-member object form, refusals and written texts.

#include <gtest/gtest.h>

#include "test_records.hpp"

namespace zb::wire::testing {
namespace {

TEST(Enumerations, WriteEachValueAsItsText) {
  EXPECT_EQ(write(DeviceState::active), "\"active\"");
  EXPECT_EQ(write(DeviceState::incomplete), "\"incomplete\"");
  EXPECT_EQ(write(DeviceState::security_blocked), "\"security_blocked\"");
  EXPECT_EQ(write(DeviceState::revoked), "\"revoked\"");
  EXPECT_EQ(write(LinkState::key_setup), "\"key_setup\"");
  EXPECT_EQ(write(LinkState::cancelled), "\"cancelled\"");
  EXPECT_EQ(write(ConversationKind::group), "\"group\"");
  EXPECT_EQ(write(CallControlAction::hangup), "\"hangup\"");
  // The same text results when the value goes into a parsed Value instead of JSON text.
  EXPECT_EQ(to_value(LinkState::expired), Value("expired"));
}

TEST(Enumerations, ReadEveryTextOfEveryEnumeration) {
  // The loops run over the enumeration's own table, so an entry added there is tested without a
  // change here. The write check needs one text per value; it would not hold for DeviceState,
  // where two texts are read as `incomplete`.
  for (const auto& [text, value] : EnumTexts<LinkState>::texts) {
    EXPECT_EQ(read<LinkState>("\"" + std::string(text) + "\"").value(), value);
    EXPECT_EQ(write(value), "\"" + std::string(text) + "\"");
  }
  for (const auto& [text, value] : EnumTexts<CallControlAction>::texts) {
    EXPECT_EQ(read<CallControlAction>("\"" + std::string(text) + "\"").value(), value);
  }
}

TEST(Enumerations, PendingKeySetupIsReadAsIncompleteAndNeverWritten) {
  EXPECT_EQ(read<DeviceState>(R"("pending_key_setup")").value(), DeviceState::incomplete);
  EXPECT_EQ(read<DeviceState>(R"({"pending_key_setup":null})").value(), DeviceState::incomplete);
  // Reading and writing again does not give back the input: the second spelling is replaced by the
  // first.
  EXPECT_EQ(write(read<DeviceState>(R"("pending_key_setup")").value()), "\"incomplete\"");
}

// The object form names the value as its single key, with null as the payload. Whitespace is
// allowed around each token.
TEST(Enumerations, ReadTheOneMemberObjectForm) {
  EXPECT_EQ(read<ConversationKind>(R"({"group":null})").value(), ConversationKind::group);
  EXPECT_EQ(read<ConversationKind>(R"( { "direct" : null } )").value(), ConversationKind::direct);
}

// `message_part` needs to occur only somewhere in the message, so a row can leave out the rest of
// it.
struct RefusedEnum {
  const char* text;
  FailureKind kind;
  const char* message_part;
};

TEST(Enumerations, RefuseOtherValues) {
  // The rows separate the ways the object form can fail. An unknown key is reported like an
  // unknown text, a payload other than null is a type error, and a second member is a syntax error
  // because `}` must follow the first. Input that stops before the brace is an end of input. The
  // list of expected texts includes `pending_key_setup`, since it is accepted when reading.
  const RefusedEnum cases[] = {
      {R"("Active")", FailureKind::unknown_text,
       "unknown variant `Active`, expected one of `active`, `incomplete`, `pending_key_setup`, "
       "`security_blocked`, `revoked`"},
      {R"({"Active":null})", FailureKind::unknown_text, "unknown variant `Active`"},
      {R"({"active":1})", FailureKind::invalid_type, "integer `1`, expected null"},
      {R"({})", FailureKind::invalid_type, "empty object"},
      {R"({"active":null,"revoked":null})", FailureKind::syntax, "`}`"},
      {R"({"active":null)", FailureKind::end_of_input, "end of input"},
      {"null", FailureKind::invalid_type, "expected value"},
      {"5", FailureKind::invalid_type, "expected value"},
      {"[]", FailureKind::invalid_type, "expected value"},
  };
  for (const auto& c : cases) {
    const auto failure = failure_of<DeviceState>(c.text);
    EXPECT_STREQ(kind_name(failure.kind), kind_name(c.kind)) << c.text << ": " << failure.message;
    EXPECT_NE(failure.message.find(c.message_part), std::string::npos) << c.text << ": " << failure.message;
  }
  // These compare the whole message, so both the wording and the order of the listed texts are
  // fixed by the test.
  EXPECT_EQ(failure_of<ConversationKind>(R"("channel")").message,
            "unknown variant `channel`, expected one of `direct`, `group`");
  EXPECT_EQ(failure_of<CallControlAction>(R"("mute")").message,
            "unknown variant `mute`, expected one of `answer`, `reject`, `hangup`");
  EXPECT_NE(failure_of<LinkState>(R"("gone")").message.find(
                "`pending`, `claimed`, `approved`, `key_setup`, `consumed`, `cancelled`, `expired`"),
            std::string::npos);
}

TEST(Enumerations, AsARecordKeyRefuseNull) {
  // `added_at_ms` is valid here, so the failure can come only from `state`. A null is not taken as
  // a missing value, unlike for an optional field.
  const auto failure = failure_of<Aliased>(R"({"state":null,"added_at_ms":1})");
  EXPECT_EQ(failure.kind, FailureKind::invalid_type);
  EXPECT_NE(failure.message.find("expected value"), std::string::npos);
}

// Reading from an already parsed Value must accept and refuse the same forms as reading from text,
// including the object form and the second spelling of `incomplete`.
TEST(Enumerations, ParsedValuePathFollowsTheSameRules) {
  EXPECT_EQ(read_from_value<ConversationKind>(parse_value(R"({"group":null})").value()).value(),
            ConversationKind::group);
  EXPECT_EQ(read_from_value<DeviceState>(Value("pending_key_setup")).value(), DeviceState::incomplete);
  const auto two = read_from_value<ConversationKind>(parse_value(R"({"group":null,"direct":null})").value());
  ASSERT_FALSE(two);
  // A parsed Value no longer has a place in a text, so the failure carries no position.
  EXPECT_FALSE(two.error().position.has_value());
  EXPECT_EQ(read_from_value<ConversationKind>(Value("x")).error().kind, FailureKind::unknown_text);
}

}  // namespace
}  // namespace zb::wire::testing
