// Delivery records: the stored outbox payload and the submission body built from it, the
// upload bodies, the replies, and the revocation boundary on both reading paths.

#include <gtest/gtest.h>

#include "records_test_support.hpp"
#include "zb/wire/records/delivery.hpp"

namespace zb::wire::records_test {
namespace {

// Checked while compiling, so giving one of these types a reader stops the build until this list
// is changed as well.
static_assert(!WireRecord<KeyBundleUpload> && !WireRecord<ConversationCiphertextBody>,
              "the upload bodies have no reader");
// The same check in the other direction, for types that are only received.
static_assert(!Writable<DeliveryRoster> && !Writable<SendV2EventResponse> &&
                  !Writable<UploadBlobResponse> && !Writable<RevocationBoundary>,
              "replies the program only reads have no writer");

// Six characters and 37 more make 43, the length of 32 bytes in base64 without padding. The hyphen
// belongs to the URL-safe alphabet.
const std::string kHeadHash = "3q2-7w" + std::string(37, 'A');

// One roster and two envelopes with different recipients, so that a change in the order of the
// envelopes shows up in the written text.
V2OutboxPayload payload() {
  return V2OutboxPayload{
      {V2EventRoster{id(kIdA), 3, kHeadHash, 1}},
      {V2EventEnvelope{id(kIdB), "ZW52MQ"}, V2EventEnvelope{id(kIdC), "ZW52Mg"}}};
}

// The writer under test appends to a buffer, while expect_golden is handed a function that returns
// the text. This adapter starts from an empty buffer, so its result is the payload alone.
std::string write_payload(const V2OutboxPayload& p) {
  std::string out;
  write_outbox_payload(out, p);
  return out;
}

// The stored form keeps the order of declaration: sequence comes before head_hash, and
// recipient_device_id before ciphertext. The submission body below holds the same data in sorted
// order, so the two texts cannot stand in for each other.
TEST(V2OutboxPayload, IsStoredInTableOrderAtEveryLevel) {
  const std::string golden =
      R"({"rosters":[{"account_id":)" + in_quotes(kIdA) + R"(,"sequence":3,"head_hash":")" +
      kHeadHash + R"(","revocation_epoch":1}],"envelopes":[{"recipient_device_id":)" +
      in_quotes(kIdB) + R"(,"ciphertext":"ZW52MQ"},{"recipient_device_id":)" + in_quotes(kIdC) +
      R"(,"ciphertext":"ZW52Mg"}]})";
  expect_golden(payload(), golden, write_payload);
  // Empty lists are written as [] and not left out. The reader needs both keys, as the
  // envelopes_missing row below shows, so leaving one out would make a stored payload unreadable.
  expect_golden(V2OutboxPayload{}, R"({"rosters":[],"envelopes":[]})", write_payload);
  // The payload is appended to what the buffer already holds.
  std::string out = "x";
  write_outbox_payload(out, V2OutboxPayload{});
  EXPECT_EQ(out, R"(x{"rosters":[],"envelopes":[]})");
}

TEST(V2OutboxPayload, RefusesAStoredTextThatDoesNotRead) {
  // A number in quotes is not converted, and an envelope in array form needs both of its elements.
  expect_refused<V2OutboxPayload>({
      {"envelopes_missing", R"({"rosters":[]})", FailureKind::missing_key,
       "missing key `envelopes`"},
      {"roster_sequence_as_text",
       R"({"rosters":[{"account_id":)" + in_quotes(kIdA) +
           R"(,"sequence":"3","head_hash":"h","revocation_epoch":0}],"envelopes":[]})",
       FailureKind::invalid_type, "invalid type: string \"3\", expected uint64"},
      {"envelope_array_short", R"({"rosters":[],"envelopes":[[)" + in_quotes(kIdB) + "]]}",
       FailureKind::invalid_length,
       "invalid length 1, expected struct V2EventEnvelope with 2 elements"},
  });
}

TEST(EventSubmissionBody, ComesOutWithItsKeysInByteOrderAtEveryLevel) {
  // The first id is the client event and the second the conversation. Both have the same type, so
  // swapping them would compile; using different ids here makes the swap visible.
  const Value body = event_submission_body(id(kIdC), id(kIdA), payload());
  // The body is a generic value, whose objects are written in byte order of their keys, so
  // ciphertext moves ahead of recipient_device_id and sequence to the end of its roster. Arrays
  // keep their order. The event_kind is not an argument: event_submission_body adds it.
  EXPECT_EQ(write_value(body),
            R"({"client_event_id":)" + in_quotes(kIdC) + R"(,"conversation_id":)" +
                in_quotes(kIdA) + R"(,"envelopes":[{"ciphertext":"ZW52MQ","recipient_device_id":)" +
                in_quotes(kIdB) + R"(},{"ciphertext":"ZW52Mg","recipient_device_id":)" +
                in_quotes(kIdC) + R"(}],"event_kind":"message.olm.v1","rosters":[{"account_id":)" +
                in_quotes(kIdA) + R"(,"head_hash":")" + kHeadHash +
                R"(","revocation_epoch":1,"sequence":3}]})");
  // Through the body setter the same bytes become the request body.
  expect_json_body_rules([&](FakeRequest& r) { set_json_body(r, body); }, write_value(body));
}

TEST(EventSubmissionBody, ElementsBecomeGenericObjectsOfTheTableKinds) {
  // The largest unsigned 64-bit number. It has to stay an integer on the way, since a double would
  // round it up to 18446744073709551616.
  const Value roster = roster_to_json_value(V2EventRoster{id(kIdA), 18446744073709551615u, "h", 0});
  // The id becomes a string, and both numbers stay unsigned integers, zero included.
  EXPECT_EQ(roster,
            Value(Value::Object{{"account_id", Value(std::string(kIdA))},
                                {"head_hash", Value("h")},
                                {"revocation_epoch", Value(std::uint64_t{0})},
                                {"sequence", Value(std::uint64_t{18446744073709551615u})}}));
  // The fields are listed in sorted order here, but the declared order of the envelope is the
  // other way round.
  EXPECT_EQ(envelope_to_json_value(V2EventEnvelope{id(kIdB), "c"}),
            Value(Value::Object{{"ciphertext", Value("c")},
                                {"recipient_device_id", Value(std::string(kIdB))}}));
}

TEST(SendV2EventResponse, NeedsItsFlagAndRosters) {
  // One roster in the order of its table, the same values as in payload().
  const std::string roster = R"({"account_id":)" + in_quotes(kIdA) +
                             R"(,"sequence":3,"head_hash":")" + kHeadHash +
                             R"(","revocation_epoch":1})";
  // An empty list of rosters is a valid answer, and duplicate is read in both its states.
  expect_accepted<SendV2EventResponse>({
      {"acknowledged",
       R"({"server_sequence":10,"event_order":11,"duplicate":false,"rosters":[)" + roster + "]}",
       SendV2EventResponse{10, 11, false, {V2EventRoster{id(kIdA), 3, kHeadHash, 1}}}},
      {"empty_rosters", R"({"server_sequence":10,"event_order":11,"duplicate":true,"rosters":[]})",
       SendV2EventResponse{10, 11, true, {}}},
  });
  // Neither key has a default. A reply without duplicate is refused instead of being taken as
  // false, and a missing list is not the same as an empty one.
  expect_refused<SendV2EventResponse>({
      {"no_duplicate", R"({"server_sequence":10,"event_order":11,"rosters":[]})",
       FailureKind::missing_key, "missing key `duplicate`"},
      {"no_rosters", R"({"server_sequence":10,"event_order":11,"duplicate":false})",
       FailureKind::missing_key, "missing key `rosters`"},
  });
}

TEST(DeliveryRoster, ReadsAccountsWithTheirBoundaryAndDevices) {
  // The bundle is read as plain text and its content is not looked at, so a run of one letter will
  // do.
  const std::string bundle(152, 'b');
  expect_accepted<DeliveryRoster>({
      {"no_accounts", R"({"conversation_id":)" + in_quotes(kIdA) + R"(,"accounts":[]})",
       DeliveryRoster{id(kIdA), {}}},
      {"one_account",
       R"({"conversation_id":)" + in_quotes(kIdA) + R"(,"accounts":[{"account_id":)" +
           in_quotes(kIdB) + R"(,"boundary":{"sequence":2,"head_hash":")" + kHeadHash +
           R"(","revocation_epoch":0},"devices":[{"device_id":)" + in_quotes(kIdC) +
           R"(,"key_bundle":")" + bundle + R"("}]}]})",
       DeliveryRoster{
           id(kIdA),
           {DeliveryAccount{
               id(kIdB), DeliveryBoundary{2, kHeadHash, 0}, {DeliveryDevice{id(kIdC), bundle}}}}}},
  });
  // In the second row the boundary is given in its array form and is complete, so the failure can
  // only come from key_bundle. An array of numbers, the form in which the upload body below sends
  // a bundle, is not accepted here.
  expect_refused<DeliveryRoster>({
      {"boundary_missing",
       R"({"conversation_id":)" + in_quotes(kIdA) + R"(,"accounts":[{"account_id":)" +
           in_quotes(kIdB) + R"(,"devices":[]}]})",
       FailureKind::missing_key, "missing key `boundary`"},
      {"bundle_as_bytes",
       R"({"conversation_id":)" + in_quotes(kIdA) + R"(,"accounts":[{"account_id":)" +
           in_quotes(kIdB) + R"(,"boundary":[1,"h",0],"devices":[{"device_id":)" + in_quotes(kIdC) +
           R"(,"key_bundle":[1,2]}]}]})",
       FailureKind::invalid_type, "invalid type: array, expected a string"},
  });
}

TEST(UploadBodies, WriteTheirExactForms) {
  const KeyBundleUpload upload = KeyBundleUpload::of_bundle_text(R"({"a":1})");
  // The bundle's text goes out as one number per byte, not as a string or a nested object: the
  // brace is 123, the quote 34, a is 97, the colon 58, the digit 49 and the closing brace 125.
  const std::string bundle_golden = R"({"key_bundle":[123,34,97,34,58,49,125]})";
  EXPECT_EQ(write_key_bundle_upload(upload), bundle_golden);
  expect_json_body_rules([&](FakeRequest& r) { json_body_key_bundle(r, upload); }, bundle_golden);

  // The ciphertext is already base64 text and is written as it stands, padding included.
  const ConversationCiphertextBody blob{id(kIdA), "AAECAw=="};
  const std::string blob_golden =
      R"({"conversation_id":)" + in_quotes(kIdA) + R"(,"ciphertext":"AAECAw=="})";
  EXPECT_EQ(write_conversation_ciphertext_body(blob), blob_golden);
  expect_json_body_rules([&](FakeRequest& r) { json_body_conversation_ciphertext(r, blob); },
                         blob_golden);
}

TEST(UploadBlobResponse, ReadsTheStoredBlob) {
  expect_accepted<UploadBlobResponse>({
      {"object", R"({"blob_id":)" + in_quotes(kIdB) + R"(,"ciphertext_size":4096})",
       UploadBlobResponse{id(kIdB), 4096}},
  });
  // Both keys are needed; a stored blob without its size is refused.
  expect_refused<UploadBlobResponse>({
      {"size_missing", R"({"blob_id":)" + in_quotes(kIdB) + "}", FailureKind::missing_key,
       "missing key `ciphertext_size`"},
  });
}

TEST(RevocationBoundary, MayLeaveOutOnlyTheCommitTime) {
  // In array form the commit time may be missing from the end or be null, and in object form its
  // key may be missing or null; all four read as no value. When it is present its text is kept
  // unparsed, so "soon" is accepted and callers cannot rely on it being a time.
  expect_accepted<RevocationBoundary>({
      {"array_of_three", R"([4,"h",2])", RevocationBoundary{4, "h", 2, std::nullopt}},
      {"array_of_four_with_null", R"([4,"h",2,null])", RevocationBoundary{4, "h", 2, std::nullopt}},
      {"object_without_commit", R"({"sequence":4,"head_hash":"h","revocation_epoch":2})",
       RevocationBoundary{4, "h", 2, std::nullopt}},
      {"object_with_null_commit",
       R"({"sequence":4,"head_hash":"h","revocation_epoch":2,"committed_at":null})",
       RevocationBoundary{4, "h", 2, std::nullopt}},
      {"commit_time_unchecked",
       R"({"sequence":4,"head_hash":"h","revocation_epoch":2,"committed_at":"soon"})",
       RevocationBoundary{4, "h", 2, "soon"}},
  });
  // Unchecked applies to the content, not to the type: a number is still refused. Two elements are
  // too few, because only the fourth may be left out.
  expect_refused<RevocationBoundary>({
      {"commit_time_as_number",
       R"({"sequence":4,"head_hash":"h","revocation_epoch":2,"committed_at":17})",
       FailureKind::invalid_type, "invalid type: integer `17`, expected a string"},
      {"array_of_two", R"([4,"h"])", FailureKind::invalid_length,
       "invalid length 2, expected struct RevocationBoundary with 4 elements"},
  });
}

TEST(RevocationBoundary, IsTakenFromTheParsedRevocationReply) {
  // Parses the reply first and then takes the boundary from the generic value. The replies below
  // therefore all have to be valid JSON, so that what fails is the step under test.
  const auto boundary_of = [](std::string_view reply) {
    return revocation_reply_boundary(parse_value(reply).value());
  };
  // The other keys of the reply, such as ok, do not get in the way.
  EXPECT_EQ(
      boundary_of(R"({"ok":true,"boundary":{"sequence":5,"head_hash":"h","revocation_epoch":3,)"
                  R"("committed_at":"2026-01-02T03:04:05Z"}})")
          .value(),
      (RevocationBoundary{5, "h", 3, "2026-01-02T03:04:05Z"}));
  // On this path a repeated key does not fail: the later value wins.
  EXPECT_EQ(boundary_of(
                R"({"boundary":{"sequence":1,"sequence":6,"head_hash":"h","revocation_epoch":3}})")
                .value()
                .sequence,
            6u);
  // The boundary may come in array form too, here without its commit time.
  EXPECT_EQ(boundary_of(R"({"boundary":[5,"h",3]})").value(),
            (RevocationBoundary{5, "h", 3, std::nullopt}));

  // One parsed reply and the whole error text expected for it, compared with to_string(), so a
  // stray position at the end would fail the row.
  struct Case {
    const char* name;
    std::string_view reply;
    std::string error;
  };
  // A missing boundary, a null one and a reply that is no object all give the same message about
  // an omitted boundary. Anything else that does not read gets the decode prefix in front of the
  // reader's own message. Five elements are counted as an invalid length here, since a parsed
  // array knows its size.
  const std::vector<Case> cases = {
      {"boundary_missing", R"({"ok":true})", "device revocation response omitted boundary"},
      {"boundary_null", R"({"boundary":null})", "device revocation response omitted boundary"},
      {"reply_not_an_object", R"([1,2])", "device revocation response omitted boundary"},
      {"array_too_long", R"({"boundary":[5,"h",3,null,1]})",
       "decode device revocation boundary: invalid length 5, expected struct RevocationBoundary "
       "with 4 elements"},
      {"array_too_short", R"({"boundary":[5,"h"]})",
       "decode device revocation boundary: invalid length 2, expected struct RevocationBoundary "
       "with 4 elements"},
      {"key_missing", R"({"boundary":{"sequence":5,"head_hash":"h"}})",
       "decode device revocation boundary: missing key `revocation_epoch`"},
      {"not_a_record", R"({"boundary":"h"})",
       "decode device revocation boundary: invalid type: string \"h\", expected struct "
       "RevocationBoundary"},
  };
  for (const auto& c : cases) {
    const auto result = boundary_of(c.reply);
    // Names the row when a reply is accepted by mistake, and stops before error() is asked of a
    // result that has none.
    ASSERT_FALSE(result.has_value()) << c.name;
    // No position: the failure names no line or column.
    EXPECT_EQ(result.error().to_string(), c.error) << c.name;
  }
  // Calls the reader beneath the reply helper directly, to check the kind of failure and the
  // absent position as fields. The rows above compare only the finished text.
  const auto read = read_revocation_boundary_from_value(parse_value(R"([5,"h",3,null,1])").value());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, FailureKind::invalid_length);
  EXPECT_FALSE(read.error().position.has_value());
}

}  // namespace
}  // namespace zb::wire::records_test
