// Account devices and trust: the device record with its aliases and timestamps, the chain
// replies, the two chain-changing bodies and the queued-upload preview.

#include <gtest/gtest.h>
#include <sodium.h>

#include "records_test_support.hpp"
#include "zb/wire/records/devices.hpp"

namespace zb::wire::records_test {
namespace {

// These bodies only go out, so gaining a reader breaks the build here.
static_assert(!WireRecord<TrustGenesisRequest> && !WireRecord<DeviceRevocationRequest>,
              "the chain-changing bodies have no reader");
// AccountDevice is not in this list because it has a writer, write_account_device, which is tested
// below along with its reader.
static_assert(!Writable<DevicesResponse> && !Writable<TrustSummary> && !Writable<TrustResponse> &&
                  !Writable<TrustUpdateResponse> && !Writable<PendingAdmit> &&
                  !Writable<PendingAttachmentPreview>,
              "replies the program only reads have no writer");

// Encodes independently of the record writers, so the golden texts below do not rest on the code
// they check.
std::string base64url(std::span<const std::uint8_t> bytes) {
  // The length macro counts the terminating NUL, which libsodium needs room for: 64 bytes give 86
  // characters and a buffer of 87.
  std::string text(
      sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // Left in place, the NUL would become part of the std::string and end up in the middle of the
  // golden JSON.
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

// A fragment without braces or state. Each user adds the opening brace and the remaining keys, and
// device() below has to keep the same id, name and platform.
const std::string kDevice =
    R"("device_id":)" + in_quotes(kIdA) + R"(,"name":"Laptop","platform":"windows")";

// Builds the expected record for kDevice. Times are plain milliseconds since the Unix epoch, may
// be negative, and an empty `seen` stays empty rather than becoming zero.
AccountDevice device(DeviceState state, std::int64_t added, std::optional<std::int64_t> seen,
                     bool current) {
  std::optional<TimestampValue> last_seen;
  if (seen) last_seen = TimestampValue{*seen};
  return AccountDevice{id(kIdA),  "Laptop", "windows", state, TimestampValue{added},
                       last_seen, current};
}

TEST(AccountDevice, ReadsEitherNameAndEitherTimestampForm) {
  // `created_at` and `last_seen_at` are second names for `added_at_ms` and `last_seen_at_ms`.
  // Offsets are applied and fractions kept: 06:04:05.123+03:00 is 03:04:05.123Z, or 1767323045123.
  // A missing `current` reads as false, and a null last-seen time equals a missing one. Arrays may
  // leave out the last two elements.
  expect_accepted<AccountDevice>({
      {"created_at_text",
       "{" + kDevice + R"(,"state":"active","created_at":"2026-01-02T03:04:05Z"})",
       device(DeviceState::active, 1767323045000, std::nullopt, false)},
      {"main_names_as_numbers",
       "{" + kDevice +
           R"(,"state":"revoked","added_at_ms":-1000,"last_seen_at_ms":5,"current":true})",
       device(DeviceState::revoked, -1000, 5, true)},
      {"last_seen_at_with_offset",
       "{" + kDevice +
           R"(,"state":"security_blocked","added_at_ms":0,"last_seen_at":"2026-01-02T06:04:05.123+03:00"})",
       device(DeviceState::security_blocked, 0, 1767323045123, false)},
      {"last_seen_null",
       "{" + kDevice + R"(,"state":"active","added_at_ms":1,"last_seen_at_ms":null})",
       device(DeviceState::active, 1, std::nullopt, false)},
      {"old_state_name", "{" + kDevice + R"(,"state":"pending_key_setup","added_at_ms":1})",
       device(DeviceState::incomplete, 1, std::nullopt, false)},
      {"array_of_five", "[" + in_quotes(kIdA) + R"(,"Laptop","windows","incomplete",7])",
       device(DeviceState::incomplete, 7, std::nullopt, false)},
      {"array_of_seven", "[" + in_quotes(kIdA) + R"(,"Laptop","windows","active",7,8,true])",
       device(DeviceState::active, 7, 8, true)},
  });
}

TEST(AccountDevice, WritesAllSevenKeysUnderTheirMainNames) {
  const std::string head = "{" + kDevice;
  // An empty last-seen time is written as an explicit null and a false `current` is written too,
  // so the seven keys stay present. A time read as text goes out as a number.
  expect_golden(
      device(DeviceState::active, 1767323045000, std::nullopt, false),
      head +
          R"(,"state":"active","added_at_ms":1767323045000,"last_seen_at_ms":null,"current":false})",
      write_account_device);
  expect_golden(
      device(DeviceState::security_blocked, -5, 1767323045123, true),
      head +
          R"(,"state":"security_blocked","added_at_ms":-5,"last_seen_at_ms":1767323045123,"current":true})",
      write_account_device);
  // The old name of incomplete is read, never written.
  const auto read_back =
      read<AccountDevice>(head + R"(,"state":"pending_key_setup","added_at_ms":1})");
  // Reading and writing back is therefore not byte for byte the same: `pending_key_setup` comes
  // in, `incomplete` goes out, and the defaulted keys appear.
  EXPECT_EQ(
      write_account_device(read_back.value()),
      head + R"(,"state":"incomplete","added_at_ms":1,"last_seen_at_ms":null,"current":false})");
}

TEST(AccountDevice, RefusesBadStatesTimestampsAndDoubleNames) {
  const std::string head = "{" + kDevice;
  // Duplicates are found per field, not per spelling, so a main name and its second name clash in
  // either order, and the error gives the main name. The JSON type picks the timestamp form, not
  // the key: text under `added_at_ms` is parsed as a date, so "1700000000000" fails where a dash
  // should follow the year 1700. A float is refused even when its value is whole, as 1.7e12 is.
  // Four array elements are too few because the added time is required.
  expect_refused<AccountDevice>({
      {"both_added_names",
       head + R"(,"state":"active","added_at_ms":1,"created_at":"2026-01-02T03:04:05Z"})",
       FailureKind::duplicate_key, "duplicate key `added_at_ms`"},
      {"both_added_names_alias_first",
       head + R"(,"state":"active","created_at":1,"added_at_ms":1})", FailureKind::duplicate_key,
       "duplicate key `added_at_ms`"},
      {"alias_twice", head + R"(,"state":"active","created_at":1,"created_at":2})",
       FailureKind::duplicate_key, "duplicate key `added_at_ms`"},
      {"both_seen_names",
       head + R"(,"state":"active","added_at_ms":1,"last_seen_at":2,"last_seen_at_ms":3})",
       FailureKind::duplicate_key, "duplicate key `last_seen_at_ms`"},
      {"added_missing_under_both_names", head + R"(,"state":"active"})", FailureKind::missing_key,
       "missing key `added_at_ms`"},
      {"state_missing", head + R"(,"added_at_ms":1})", FailureKind::missing_key,
       "missing key `state`"},
      {"state_null", head + R"(,"state":null,"added_at_ms":1})", FailureKind::invalid_type,
       "expected value: a DeviceState text"},
      {"state_capitalised", head + R"(,"state":"Active","added_at_ms":1})",
       FailureKind::unknown_text,
       "unknown variant `Active`, expected one of `active`, `incomplete`, `pending_key_setup`, "
       "`security_blocked`, `revoked`"},
      {"current_null", head + R"(,"state":"active","added_at_ms":1,"current":null})",
       FailureKind::invalid_type, "invalid type: null, expected a boolean"},
      {"timestamp_float", head + R"(,"state":"active","added_at_ms":1.7e12})",
       FailureKind::timestamp, "data did not match any variant of untagged enum TimestampValue"},
      {"timestamp_digits_as_text", head + R"(,"state":"active","added_at_ms":"1700000000000"})",
       FailureKind::date, "invalid date-time: expected `-` and a two-digit month"},
      {"timestamp_with_utc_letters",
       head + R"(,"state":"active","created_at":"2026-01-02T03:04:05UTC"})", FailureKind::date,
       "invalid date-time: expected `Z` or a UTC offset"},
      {"array_of_four", "[" + in_quotes(kIdA) + R"(,"Laptop","windows","active"])",
       FailureKind::invalid_length,
       "invalid length 4, expected struct AccountDevice with 7 elements"},
  });
}

TEST(DevicesAndTrust, ReadTheChainReplies) {
  const std::string trust = R"({"sequence":3,"head_hash":"hh","revocation_epoch":1})";
  const std::string device_text =
      "{" + kDevice + R"(,"state":"active","added_at_ms":1,"current":true})";
  // The list holds the same device twice, both marked current, and is accepted. The reader checks
  // neither that ids are unique nor that one entry alone is current, so code relying on either has
  // to check it itself.
  expect_accepted<DevicesResponse>({
      {"marks_not_counted",
       R"({"account_id":)" + in_quotes(kIdB) + R"(,"current_device_id":)" + in_quotes(kIdA) +
           R"(,"trust":)" + trust + R"(,"devices":[)" + device_text + "," + device_text + "]}",
       DevicesResponse{id(kIdB),
                       id(kIdA),
                       TrustSummary{3, "hh", 1},
                       {device(DeviceState::active, 1, std::nullopt, true),
                        device(DeviceState::active, 1, std::nullopt, true)}}},
  });
  // One unreadable entry refuses the whole reply; it is not skipped, so a caller does not get a
  // shortened device list. The error is the entry's own, and it lists the old state name among the
  // accepted texts.
  expect_refused<DevicesResponse>({
      {"bad_device_fails_the_list",
       R"({"account_id":)" + in_quotes(kIdB) + R"(,"current_device_id":)" + in_quotes(kIdA) +
           R"(,"trust":)" + trust + R"(,"devices":[{)" + kDevice +
           R"(,"state":"lost","added_at_ms":1}]})",
       FailureKind::unknown_text,
       "unknown variant `lost`, expected one of `active`, `incomplete`, `pending_key_setup`, "
       "`security_blocked`, `revoked`"},
  });
  // Here the sequence, head and epoch sit directly in the reply, not in a nested `trust` object as
  // in the other two replies. Transitions may mix object and array form, and an empty list is
  // valid.
  expect_accepted<TrustResponse>({
      {"no_transitions",
       R"({"account_id":)" + in_quotes(kIdB) +
           R"(,"sequence":3,"head_hash":"hh","revocation_epoch":1,"transitions":[]})",
       TrustResponse{id(kIdB), 3, "hh", 1, {}}},
      {"transitions_in_both_forms",
       R"({"account_id":)" + in_quotes(kIdB) +
           R"(,"sequence":3,"head_hash":"hh","revocation_epoch":1,"transitions":[{"signed_bytes":"s1","signature":"g1"},["s2","g2"]]})",
       TrustResponse{id(kIdB), 3, "hh", 1, {{"s1", "g1"}, {"s2", "g2"}}}},
  });
  expect_accepted<TrustUpdateResponse>({
      {"genesis_head", R"({"account_id":)" + in_quotes(kIdB) + R"(,"trust":)" + trust + "}",
       TrustUpdateResponse{id(kIdB), TrustSummary{3, "hh", 1}}},
  });
  // The outer reply calls itself `Response` in its errors, while the nested summary keeps the name
  // `TrustSummary`. With `[3]` the account id has already been read, so the failure reported is
  // the inner one: one element where three are needed.
  expect_refused<TrustUpdateResponse>({
      {"texts_say_response", R"("x")", FailureKind::invalid_type,
       "invalid type: string \"x\", expected struct Response"},
      {"shape_says_response", "[]", FailureKind::invalid_length,
       "invalid length 0, expected struct Response with 2 elements"},
      {"summary_keeps_its_name", R"({"account_id":)" + in_quotes(kIdB) + R"(,"trust":[3]})",
       FailureKind::invalid_length,
       "invalid length 1, expected struct TrustSummary with 3 elements"},
  });
  expect_accepted<PendingAdmit>({
      {"object", R"({"transition_body":"tb","transition_signature":"ts"})",
       PendingAdmit{"tb", "ts"}},
  });
  // Both halves are required; a body without its signature is refused instead of being read with
  // an empty one.
  expect_refused<PendingAdmit>({
      {"no_signature", R"({"transition_body":"tb"})", FailureKind::missing_key,
       "missing key `transition_signature`"},
  });
}

TEST(PendingAttachmentPreview, EveryKeyMayBeMissing) {
  // Missing keys, nulls and short arrays all give empty optionals, and the two fields are
  // independent: a type without data is accepted.
  expect_accepted<PendingAttachmentPreview>({
      {"empty_object", "{}", PendingAttachmentPreview{}},
      {"empty_array", "[]", PendingAttachmentPreview{}},
      {"nulls", R"({"thumbnail_mime":null,"thumbnail_data":null})", PendingAttachmentPreview{}},
      {"one_element", R"(["image/png"])", PendingAttachmentPreview{"image/png", std::nullopt}},
      {"thumbnail", R"({"thumbnail_mime":"image/jpeg","thumbnail_data":"/9j/4A"})",
       PendingAttachmentPreview{"image/jpeg", "/9j/4A"}},
  });
  // Being optional does not loosen the other rules. A repeated key is still refused, and the data
  // has to be text, not an array of byte values.
  expect_refused<PendingAttachmentPreview>({
      {"mime_twice", R"({"thumbnail_mime":"a","thumbnail_mime":"b"})", FailureKind::duplicate_key,
       "duplicate key `thumbnail_mime`"},
      {"data_as_bytes", R"({"thumbnail_data":[1]})", FailureKind::invalid_type,
       "invalid type: array, expected a string"},
  });
}

// Builds bytes that are easy to predict rather than a valid signed transition. The seed changes
// the encoded bytes outside the key range, while the signature is the same for each seed.
EncodedSignedTransition transition(std::uint8_t seed) {
  EncodedSignedTransition t;
  for (std::size_t i = 0; i < t.encoded.size(); ++i)
    t.encoded[i] = static_cast<std::uint8_t>(i * 7 + seed);
  // Puts A0 to AF at offsets 254 to 269, where the request writers take the idempotency key from.
  // This has to follow the loop above, which would otherwise overwrite the range.
  for (std::size_t i = 0; i < 16; ++i) t.encoded[254 + i] = static_cast<std::uint8_t>(0xA0 + i);
  // Counts down from 255, so the signature text cannot be mistaken for part of the encoded bytes,
  // which step up by 7.
  for (std::size_t i = 0; i < t.signature.size(); ++i)
    t.signature[i] = static_cast<std::uint8_t>(255 - i);
  return t;
}

// The sixteen bytes set by transition(), in UUID layout. They are copied as they stand: the third
// group stays a6a7, with no version bits forced in, unlike the random key of a link request.
constexpr std::string_view kTransitionKey = "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf";

TEST(TrustGenesisRequest, CarriesTheTransitionsOwnKeyAndBase64urlTexts) {
  const EncodedSignedTransition genesis = transition(1);
  const TrustGenesisRequest request{genesis, "Laptop", "windows"};
  const std::string golden = R"({"idempotency_key":)" + in_quotes(kTransitionKey) +
                             R"(,"transition_body":")" + base64url(genesis.encoded) +
                             R"(","transition_signature":")" + base64url(genesis.signature) +
                             R"(","name":"Laptop","platform":"windows"})";
  EXPECT_EQ(write_trust_genesis_request(request), golden);
  // Unpadded base64url turns 3 bytes into 4 characters, so 372 characters mean 279 encoded bytes,
  // which leaves room for the key range ending at 269.
  EXPECT_EQ(base64url(genesis.encoded).size(), 372u);
  // 64 bytes make 21 full groups and one byte over: 84 characters plus 2.
  EXPECT_EQ(base64url(genesis.signature).size(), 86u);
  // Another request for the same transition repeats the key, whatever else changed.
  const std::string again = write_trust_genesis_request({genesis, "Renamed", "windows"});
  // Makes sure the new name really changed the body; otherwise the comparison of the opening parts
  // below would prove nothing.
  EXPECT_NE(again, golden);
  // Cuts both texts just before `transition_body`, leaving the opening brace and the key. The key
  // comes from the transition's bytes, so sending the same transition again repeats it without the
  // caller storing anything extra.
  EXPECT_EQ(again.substr(0, golden.find(",\"transition_body\"")),
            golden.substr(0, golden.find(",\"transition_body\"")));
  expect_json_body_rules([&](FakeRequest& r) { json_body_trust_genesis(r, request); }, golden);
}

TEST(DeviceRevocationRequest, WritesNineKeysWithBareNumbersAndTheFixedReason) {
  const EncodedSignedTransition revoke = transition(9);
  // Six fields become nine keys: the transition supplies the idempotency key, the body and the
  // signature, and the writer adds `reason` itself. The seed differs from the genesis test, yet
  // the same key is expected, because the seed does not reach the key range.
  const DeviceRevocationRequest request{12, "hh", 3, revoke, id(kIdC), "ps"};
  const std::string golden =
      R"({"idempotency_key":)" + in_quotes(kTransitionKey) +
      R"(,"expected_sequence":12,"expected_head_hash":"hh","expected_revocation_epoch":3,"transition_body":")" +
      base64url(revoke.encoded) + R"(","transition_signature":")" + base64url(revoke.signature) +
      R"(","challenge_id":)" + in_quotes(kIdC) +
      R"(,"presence_signature":"ps","reason":"deactivate"})";
  EXPECT_EQ(write_device_revocation_request(request), golden);
  // The key depends on the transition alone, so repeated writes of this request give the same text
  // and one golden body is enough.
  expect_json_body_rules([&](FakeRequest& r) { json_body_device_revocation(r, request); }, golden);
}

}  // namespace
}  // namespace zb::wire::records_test
