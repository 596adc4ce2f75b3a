// The JSON of key bundles, sessions and snapshots: the exact written form and the reading
// rules (any member order, array form, unknown members, duplicates, missing members, ranges).

#include "zb/crypto/key_records.hpp"

#include <gtest/gtest.h>

#include "crypto_test_support.hpp"
#include "zb/wire/wire.hpp"

namespace zb::crypto::testing {
namespace {

// Pins the JSON of key records by comparing the wire reader and writer with texts assembled by
// hand. Two sets of helpers describe the same data, bundle() and snapshot() as structs,
// bundle_json() and snapshot_json() as text, so a change to one needs the same change in its
// partner. Read tests vary the text and expect the same struct or a given failure. The keys are
// filler of the right length, as nothing here decodes them.
const std::string kCurve(43, 'C');
const std::string kEd(43, 'E');
const std::string kFallback(43, 'F');
const std::string kSignature(86, 'S');
// Must spell the same UUID as kAlice, which the struct helpers use in its place.
constexpr const char* kDeviceText = "0a11ce00-0000-4000-8000-000000000001";

DeviceKeyBundle bundle() {
  // Positional, and four of the values are strings, so a swapped pair would compile and only the
  // text comparison would show it.
  return {1, kAlice, kCurve, kEd, kFallback, kSignature};
}

// The bundle written by hand, members in their fixed order.
std::string bundle_json() {
  return std::string(R"({"version":1,"device_id":")") + kDeviceText + R"(","curve25519":")" +
         kCurve + R"(","ed25519":")" + kEd + R"(","fallback_key":")" + kFallback +
         R"(","signature":")" + kSignature + R"("})";
}

// Nothing is escaped, so neither argument may contain a quote or a backslash.
std::string session_json(const char* peer, const char* pickle) {
  return std::string(R"({"peer_device_id":")") + peer + R"(","pickle":")" + pickle + R"("})";
}

// Both sessions name the same peer, which pins that repeated peers are kept and stay in order.
std::string snapshot_json() {
  return std::string(R"({"version":1,"device_id":")") + kDeviceText + R"(","public_bundle":)" +
         bundle_json() + R"(,"account_pickle":"ACCOUNT","sessions":[)" +
         session_json("0b0b0000-0000-4000-8000-000000000002", "S1") + "," +
         session_json("0b0b0000-0000-4000-8000-000000000002", "S2") + R"(],"peer_pins":[)" +
         bundle_json() + "]}";
}

EncryptedSnapshot snapshot() {
  return {1, kAlice, bundle(), "ACCOUNT", {{kBob, "S1"}, {kBob, "S2"}}, {bundle()}};
}

TEST(CryptoKeyRecords, WriteCompactlyInTheFixedOrder) {
  const UnsignedKeyBundle unsigned_bundle = bundle().unsigned_part();
  const std::string unsigned_text = wire::write(unsigned_bundle);
  EXPECT_EQ(unsigned_text, std::string(R"({"version":1,"device_id":")") + kDeviceText +
                               R"(","curve25519":")" + kCurve + R"(","ed25519":")" + kEd +
                               R"(","fallback_key":")" + kFallback + R"("})");
  // 36 characters of id, 3 * 43 = 129 of keys and 75 of fixed text. The signature adds 86 and 15
  // fixed ones, hence 341 below.
  EXPECT_EQ(unsigned_text.size(), 240u);
  EXPECT_EQ(wire::write(bundle()), bundle_json());
  EXPECT_EQ(wire::write(bundle()).size(), 341u);
  EXPECT_EQ(wire::write(snapshot()), snapshot_json());
  // Empty lists are written as [], not left out: the reader refuses a snapshot without peer_pins.
  EXPECT_EQ(wire::write(EncryptedSnapshot{1, kAlice, bundle(), "A", {}, {}}),
            std::string(R"({"version":1,"device_id":")") + kDeviceText + R"(","public_bundle":)" +
                bundle_json() + R"(,"account_pickle":"A","sessions":[],"peer_pins":[]})");
}

TEST(CryptoKeyRecords, ReadLenientlyWhatTheyWrite) {
  EXPECT_EQ(wire::read<EncryptedSnapshot>(snapshot_json()).value(), snapshot());

  // Members in reverse order, with every kind of whitespace between tokens.
  const std::string reversed =
      std::string("\r\n {\t\"peer_pins\" : [ ") + bundle_json() + " ] ,\n\"sessions\":[\n" +
      session_json("0b0b0000-0000-4000-8000-000000000002", "S1") + " ,\t" +
      session_json("0b0b0000-0000-4000-8000-000000000002", "S2") +
      "],\"account_pickle\" :\"ACCOUNT\" , \"public_bundle\":" + bundle_json() +
      ",\"device_id\":\"" + kDeviceText + "\" ,\"version\" : 1 }\n ";
  EXPECT_EQ(wire::read<EncryptedSnapshot>(reversed).value(), snapshot());

  // The array form of a session, and upper-case or braced ids, rewritten in lower case.
  const std::string mixed =
      std::string(R"({"version":1,"device_id":"{0A11CE00-0000-4000-8000-000000000001}",)") +
      R"("public_bundle":)" + bundle_json() + R"(,"account_pickle":"ACCOUNT","sessions":[)" +
      R"(["0B0B0000-0000-4000-8000-000000000002","S1"],)" +
      R"(["0b0b0000000040008000000000000002","S2"]],"peer_pins":[)" + bundle_json() + "]}";
  // In array form the position names the member, peer id first and pickle second.
  const auto read = wire::read<EncryptedSnapshot>(mixed);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, snapshot());
  // Whatever spelling was read, writing returns to the one fixed form.
  EXPECT_EQ(wire::write(*read), snapshot_json());
}

TEST(CryptoKeyRecords, UnknownMembersAreSkippedAndDroppedOnRewrite) {
  std::string text = snapshot_json();
  // Position 1 is just after the opening brace, and the inserted member ends in a comma, so the
  // text stays valid JSON.
  text.insert(1, R"("extra":{"nested":[1,{"deep":null}]},)");
  const auto read = wire::read<EncryptedSnapshot>(text);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  // A read followed by a write loses what the reader does not know.
  EXPECT_EQ(wire::write(*read), snapshot_json());
}

struct RefusedSnapshot {
  const char* name;
  std::string text;
  wire::FailureKind kind;
  std::string message;  // the message without its position
};

void PrintTo(const RefusedSnapshot& c, std::ostream* os) {
  *os << c.name;
}

class CryptoRefusedSnapshotText : public ::testing::TestWithParam<RefusedSnapshot> {};

TEST_P(CryptoRefusedSnapshotText, FailsWithThePositionOfTheProblem) {
  const auto& c = GetParam();
  const auto read = wire::read<EncryptedSnapshot>(c.text);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, c.kind) << read.error().to_string();
  EXPECT_EQ(read.error().message, c.message);
  ASSERT_TRUE(read.error().position.has_value());
  // The refused texts are single lines, so the line number is fixed and the column is left open.
  EXPECT_NE(read.error().to_string().find(" at line 1 column "), std::string::npos);
}

// The snapshot text with its first occurrence of `part` replaced.
std::string snapshot_with(std::string_view part, std::string_view replacement) {
  std::string text = snapshot_json();
  // The first hit matters: "version":1 also occurs in the nested bundles, but the snapshot's own
  // comes before them.
  const auto at = text.find(part);
  // replace() would throw on npos, so a missing part is reported and the text returned as it was.
  EXPECT_NE(at, std::string::npos) << part;
  return at == std::string::npos ? text : text.replace(at, part.size(), replacement);
}

// Must match the sessions part of snapshot_json() character for character, or snapshot_with() will
// not find it.
const std::string kSessions = R"("sessions":[)" +
                              session_json("0b0b0000-0000-4000-8000-000000000002", "S1") + "," +
                              session_json("0b0b0000-0000-4000-8000-000000000002", "S2") + "]";

// The empty list goes in front, so the real sessions member is the repeated one. Removing
// peer_pins takes the comma before it too; a comma left behind would be a syntax error instead of
// a missing key. 256 and -1 lie just outside the uint8 range of 0 to 255.
INSTANTIATE_TEST_SUITE_P(
    Texts, CryptoRefusedSnapshotText,
    ::testing::Values(
        RefusedSnapshot{"duplicate_sessions", snapshot_json().insert(1, R"("sessions":[],)"),
                        wire::FailureKind::duplicate_key, "duplicate key `sessions`"},
        RefusedSnapshot{"missing_peer_pins",
                        snapshot_with(R"(,"peer_pins":[)" + bundle_json() + "]", ""),
                        wire::FailureKind::missing_key, "missing key `peer_pins`"},
        RefusedSnapshot{
            "session_array_too_short",
            snapshot_with(kSessions, R"("sessions":[["0b0b0000-0000-4000-8000-000000000002"]])"),
            wire::FailureKind::invalid_length,
            "invalid length 1, expected struct EncryptedSession with 2 elements"},
        RefusedSnapshot{"version_256", snapshot_with(R"("version":1)", R"("version":256)"),
                        wire::FailureKind::invalid_value,
                        "invalid value: integer `256`, expected uint8"},
        RefusedSnapshot{"version_negative", snapshot_with(R"("version":1)", R"("version":-1)"),
                        wire::FailureKind::invalid_value,
                        "invalid value: integer `-1`, expected uint8"},
        RefusedSnapshot{"null_pickle", snapshot_with(R"("ACCOUNT")", "null"),
                        wire::FailureKind::invalid_type, "invalid type: null, expected a string"},
        RefusedSnapshot{"text_after_the_snapshot", snapshot_json() + " x",
                        wire::FailureKind::trailing_characters, "trailing characters"},
        RefusedSnapshot{"not_a_record", "\"snapshot\"", wire::FailureKind::invalid_type,
                        "invalid type: string \"snapshot\", expected struct EncryptedSnapshot"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CryptoKeyRecords, VersionTwoIsReadAndLeftForTheCallerToRefuse) {
  // 2 fits in uint8, and the reader checks only the range of the type, so callers must test the
  // version before they use the record.
  const auto read =
      wire::read<EncryptedSnapshot>(snapshot_with(R"("version":1)", R"("version":2)"));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read->version, 2);
}

}  // namespace
}  // namespace zb::crypto::testing
