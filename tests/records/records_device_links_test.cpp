// Device-link records: the replies the linking flows read and the bodies they write.

#include <gtest/gtest.h>

#include "records_test_support.hpp"
#include "zb/wire/records/device_links.hpp"

namespace zb::wire::records_test {
namespace {

// The build stops if one of these three bodies gains a reader, so the mistake shows before a test
// runs.
static_assert(!WireRecord<LinkCreateRequest> && !WireRecord<LinkClaimRequest> &&
                  !WireRecord<LinkApprovalRequest>,
              "the request bodies have no reader");
// NoiseRelayFrame is not in this list because it travels both ways: the relay test below writes
// one and also reads frames inside NoiseRelayResponse.
static_assert(!Writable<PresenceChallenge> && !Writable<DeviceLinkCreated> &&
                  !Writable<DeviceLinkSummary> && !Writable<NoiseRelayResponse>,
              "replies the program only reads have no writer");

// Fills every byte with the same value, which changes on each draw.
class CountingRandom final : public RandomSource {
 public:
  explicit CountingRandom(std::uint8_t first) : next_(first) {}
  void fill(std::span<std::uint8_t> out) override {
    // One call fills the whole buffer with a single value, and the step comes after the loop. Keys
    // that read ab throughout and then ac throughout therefore show one fill per key; drawing a
    // key in several calls would mix values within it.
    for (auto& b : out) b = next_;
    ++next_;
  }

 private:
  std::uint8_t next_;
};

TEST(PresenceChallenge, ReadsInDeclarationOrderWithResponseTexts) {
  const PresenceChallenge expected{id(kIdA), "bWVzc2FnZQ", "2026-01-02T03:04:05Z",
                                   "2026-01-02T03:09:05Z"};
  // The object lists its keys in the reverse of the struct's order, so they have to be matched by
  // name, while the array is matched by position. The two times differ, so swapped issue and
  // expiry fields would fail the comparison.
  expect_accepted<PresenceChallenge>({
      {"object",
       R"({"expires_at":"2026-01-02T03:09:05Z","issued_at":"2026-01-02T03:04:05Z","message":"bWVzc2FnZQ","challenge_id":)" +
           in_quotes(kIdA) + "}",
       expected},
      {"array",
       "[" + in_quotes(kIdA) + R"(,"bWVzc2FnZQ","2026-01-02T03:04:05Z","2026-01-02T03:09:05Z"])",
       expected},
  });
  // In the first case both `message` and `issued_at` are absent, and the error names the one
  // declared first. The shape errors call the record `Response`, not by its C++ name.
  expect_refused<PresenceChallenge>({
      {"first_missing_is_named", R"({"challenge_id":)" + in_quotes(kIdA) + R"(,"expires_at":"x"})",
       FailureKind::missing_key, "missing key `message`"},
      {"short_array", "[" + in_quotes(kIdA) + "]", FailureKind::invalid_length,
       "invalid length 1, expected struct Response with 4 elements"},
      {"not_a_record", "true", FailureKind::invalid_type,
       "invalid type: boolean `true`, expected struct Response"},
  });
}

const LinkCreateRequest kCreate{id(kIdA), "Y2Fw", "b3JpZ2lu", 4, "aGVhZA", 1, id(kIdC), "c2ln"};

// Only the key varies between calls; the other values repeat kCreate. The struct has no field for
// `expires_in_seconds`, so 120 comes from the writer itself, and a change there has to be repeated
// here.
std::string create_golden(std::string_view idempotency_key) {
  return R"({"idempotency_key":)" + in_quotes(idempotency_key) + R"(,"link_id":)" +
         in_quotes(kIdA) +
         R"(,"capability_hash":"Y2Fw","origin_hash":"b3JpZ2lu","expected_sequence":4,)"
         R"("expected_head_hash":"aGVhZA","expected_revocation_epoch":1,"expires_in_seconds":120,)"
         R"("challenge_id":)" +
         in_quotes(kIdC) + R"(,"presence_signature":"c2ln"})";
}

// The version replaces the high half of byte 6, so 0xAB becomes 0x4B. The variant sets the top two
// bits of byte 8 to 10, which 0xAB and 0xAC already have, while 0x11 turns into 0x91. That is why
// only the last golden key shows a changed fourth group.
TEST(LinkCreateRequest, DrawsAFreshVersionFourKeyForEveryRequest) {
  CountingRandom random(0xAB);
  // All bytes 0xAB, with the version and variant bits of a random UUID set.
  EXPECT_EQ(write_link_create_request(kCreate, random),
            create_golden("abababab-abab-4bab-abab-abababababab"));
  // The same struct gets a new key because the source has moved on from 0xAB to 0xAC. Code that
  // must repeat a key has to keep the written text, not call the writer again.
  EXPECT_EQ(write_link_create_request(kCreate, random),
            create_golden("acacacac-acac-4cac-acac-acacacacacac"));
  expect_json_body_rules(
      [&](FakeRequest& r) {
        // Built inside the callback so that each run starts at 0x11 again. A source shared between
        // runs would step on and no longer match the single golden text.
        CountingRandom body_random(0x11);
        json_body_link_create(r, kCreate, body_random);
      },
      create_golden("11111111-1111-4111-9111-111111111111"));
}

TEST(DeviceLinkCreated, ReadsTheLinkStateStrictly) {
  const std::string trust = R"({"sequence":2,"head_hash":"hh","revocation_epoch":0})";
  // The object is left open here; each case appends its remaining keys and the closing brace.
  const std::string head = R"({"link_id":)" + in_quotes(kIdA);
  expect_accepted<DeviceLinkCreated>({
      {"pending", head + R"(,"state":"pending","expires_at":"x","trust":)" + trust + "}",
       DeviceLinkCreated{id(kIdA), LinkState::pending, "x", TrustSummary{2, "hh", 0}}},
      {"expired", head + R"(,"state":"expired","expires_at":"x","trust":)" + trust + "}",
       DeviceLinkCreated{id(kIdA), LinkState::expired, "x", TrustSummary{2, "hh", 0}}},
  });
  // State texts are matched by exact case, so `Pending` is unknown although `pending` is valid.
  // The message lists the accepted texts in a fixed order, so adding or moving a state changes
  // this expectation too.
  expect_refused<DeviceLinkCreated>({
      {"no_trust", head + R"(,"state":"pending","expires_at":"x"})", FailureKind::missing_key,
       "missing key `trust`"},
      {"capitalised_state", head + R"(,"state":"Pending","expires_at":"x","trust":)" + trust + "}",
       FailureKind::unknown_text,
       "unknown variant `Pending`, expected one of `pending`, `claimed`, `approved`, `key_setup`, "
       "`consumed`, `cancelled`, `expired`"},
      {"shape_says_response", "[" + in_quotes(kIdA) + "]", FailureKind::invalid_length,
       "invalid length 1, expected struct Response with 4 elements"},
  });
}

// Holds what the reader fills in when just the id, state and expiry are sent: empty strings for
// the name, platform and `sas`, and no value for the last four fields. 1700000000000 ms is the
// same instant as 2023-11-14T22:13:20Z, which lets the number and text cases share one expected
// value.
DeviceLinkSummary minimal_summary(LinkState state) {
  return DeviceLinkSummary{id(kIdA),     state,        TimestampValue{1700000000000},
                           "",           "",           "",
                           std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt};
}

TEST(DeviceLinkSummary, ReadsTheExpiryUnderEitherNameAndDefaultsTheRest) {
  const std::string head = R"({"link_id":)" + in_quotes(kIdA) + R"(,"state":"claimed")";
  DeviceLinkSummary full = minimal_summary(LinkState::approved);
  full.target_name = "Phone";
  full.target_platform = "windows";
  full.sas = "123456";
  full.target_device_id = id(kIdB);
  full.target_bundle = std::string(152, 'b');
  full.transcript_hash = "dGg";
  full.target_pop = "cG9w";
  // An array may stop after the third element, since the seven fields behind the expiry have
  // defaults. A null `target_bundle` reads the same as an absent one.
  expect_accepted<DeviceLinkSummary>({
      {"milliseconds", head + R"(,"expires_at_ms":1700000000000})",
       minimal_summary(LinkState::claimed)},
      {"text_under_second_name", head + R"(,"expires_at":"2023-11-14T22:13:20Z"})",
       minimal_summary(LinkState::claimed)},
      {"bundle_null", head + R"(,"expires_at_ms":1700000000000,"target_bundle":null})",
       minimal_summary(LinkState::claimed)},
      {"array_of_three", "[" + in_quotes(kIdA) + R"(,"claimed",1700000000000])",
       minimal_summary(LinkState::claimed)},
      {"everything",
       R"({"link_id":)" + in_quotes(kIdA) +
           R"(,"state":"approved","expires_at_ms":1700000000000,"target_name":"Phone","target_platform":"windows",)"
           R"("sas":"123456","target_device_id":)" +
           in_quotes(kIdB) + R"(,"target_bundle":")" + std::string(152, 'b') +
           R"(","transcript_hash":"dGg","target_pop":"cG9w"})",
       full},
  });
  // Both expiry names fill one field, so using both, or the second one twice, is a duplicate
  // reported under `expires_at_ms`. A defaulted string such as `target_name` may be absent but not
  // null. Two array elements are too few because the expiry has no default.
  expect_refused<DeviceLinkSummary>({
      {"both_names", head + R"(,"expires_at_ms":1,"expires_at":"2023-11-14T22:13:20Z"})",
       FailureKind::duplicate_key, "duplicate key `expires_at_ms`"},
      {"second_name_twice", head + R"(,"expires_at":1,"expires_at":2})", FailureKind::duplicate_key,
       "duplicate key `expires_at_ms`"},
      {"neither_name", head + "}", FailureKind::missing_key, "missing key `expires_at_ms`"},
      {"target_name_null", head + R"(,"expires_at_ms":1,"target_name":null})",
       FailureKind::invalid_type, "invalid type: null, expected a string"},
      {"state_null", R"({"link_id":)" + in_quotes(kIdA) + R"(,"state":null,"expires_at_ms":1})",
       FailureKind::invalid_type, "expected value: a LinkState text"},
      {"array_of_two", "[" + in_quotes(kIdA) + R"(,"claimed"])", FailureKind::invalid_length,
       "invalid length 2, expected struct DeviceLinkSummary with 10 elements"},
  });
}

TEST(LinkClaimAndApproval, WriteTheirKeysInTableOrder) {
  const LinkClaimRequest claim{"YnVuZGxl", "dGg", "cG9w", "Phone", "windows"};
  const std::string claim_golden =
      R"({"target_bundle":"YnVuZGxl","transcript_hash":"dGg","target_pop":"cG9w","name":"Phone","platform":"windows"})";
  EXPECT_EQ(write_link_claim_request(claim), claim_golden);
  expect_json_body_rules([&](FakeRequest& r) { json_body_link_claim(r, claim); }, claim_golden);

  // The first id is written as the idempotency key. Unlike link creation, no random source is
  // involved, so writing the same approval again repeats its key.
  const LinkApprovalRequest approval{id(kIdB), "YXBw", "YWRtaXQ", "c2ln", id(kIdC), "cHJlcw"};
  const std::string approval_golden =
      R"({"idempotency_key":)" + in_quotes(kIdB) +
      R"(,"issuer_approval":"YXBw","admit_transition_body":"YWRtaXQ","admit_transition_signature":"c2ln","challenge_id":)" +
      in_quotes(kIdC) + R"(,"presence_signature":"cHJlcw"})";
  EXPECT_EQ(write_link_approval_request(approval), approval_golden);
  expect_json_body_rules([&](FakeRequest& r) { json_body_link_approval(r, approval); },
                         approval_golden);
}

TEST(NoiseRelay, FramesGoOutAndComeBackInTheRelayReply) {
  // The issuing device's first frame of the bytes "abc".
  const NoiseRelayFrame frame{"issuer", 1, "YWJj"};
  const std::string golden = R"({"sender_role":"issuer","frame_sequence":1,"frame":"YWJj"})";
  expect_golden(frame, golden, write_noise_relay_frame);
  expect_json_body_rules([&](FakeRequest& r) { json_body_noise_relay_frame(r, frame); }, golden);

  const std::string head =
      R"({"protocol_version":2,"capability_hash":"Y2Fw","origin_hash":"b3Jp","expires_at":"x","peer_frames":)";
  // The version number is handed back as received, here 2. Frames may mix the object and array
  // forms within one list, and their order is kept.
  expect_accepted<NoiseRelayResponse>({
      {"other_version_and_frames",
       head + R"([{"sender_role":"target","frame_sequence":3,"frame":"AA"},["target",4,"AQ"]]})",
       NoiseRelayResponse{2, "Y2Fw", "b3Jp", "x", {{"target", 3, "AA"}, {"target", 4, "AQ"}}}},
      {"no_frames", head + "[]}", NoiseRelayResponse{2, "Y2Fw", "b3Jp", "x", {}}},
  });
  // An empty list is valid but null is not a substitute for it. 65536 is one above the uint16
  // maximum of 65535 and is refused; a plain narrowing would have turned it into 0.
  expect_refused<NoiseRelayResponse>({
      {"frames_null", head + "null}", FailureKind::invalid_type,
       "invalid type: null, expected an array"},
      {"frame_number_too_large",
       head + R"([{"sender_role":"target","frame_sequence":65536,"frame":"AA"}]})",
       FailureKind::invalid_value, "invalid value: integer `65536`, expected uint16"},
  });
}

}  // namespace
}  // namespace zb::wire::records_test
