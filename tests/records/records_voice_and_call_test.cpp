// Voice notes, call offers and controls, signalling messages and the ICE configuration.

#include <gtest/gtest.h>

#include <limits>

#include "records_test_support.hpp"
#include "zb/wire/records/voice_and_call.hpp"

namespace zb::wire::records_test {
namespace {

// Checks how voice note, call, signalling and ICE records are written as JSON, read back, and
// refused with a given failure kind and text. Small builders make a record and its matching JSON
// from the same fixed ids, so a row changes one member and keeps the rest equal. Those pairs go to
// expect_golden with a writer, to expect_accepted with the record a text must give, or to
// expect_refused with the expected failure. Expiry, liveness and the match between a control and
// its offer are called directly, with the clock passed in as a number. The two limits supply the
// ends of int64 for the saturation rows.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Fails the build, not a test run, if the outgoing signal ever satisfies WireRecord. The tests
// below only write this type and then show that the envelope reader refuses its text.
static_assert(!WireRecord<OutgoingRtcSignal>, "the outgoing signal has no reader");

// Adapts a writer that appends to a caller's string into a call that returns one. The string
// starts empty, so the result holds only what the writer added.
std::string append_with(void (*writer)(std::string&, const CallOfferContent&),
                        const CallOfferContent& offer) {
  std::string out;
  writer(out, offer);
  return out;
}

// Only the waveform varies; every other value must agree with the literals in voice_note_text, or
// the golden and accepted rows fail together.
VoiceNoteContent voice_note(std::vector<std::uint8_t> waveform) {
  return VoiceNoteContent{1,
                          id(kIdA),
                          id(kIdB),
                          id(kIdC),
                          "audio/wav;codec=pcm_s16le",
                          1500,
                          std::move(waveform),
                          48044,
                          48060,
                          std::string(64, 'd'),
                          "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
                          "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX"};
}

// The waveform member is pasted in as raw text between duration_ms and plaintext_size, so it must
// bring its own trailing comma. An empty view leaves the key out and the object stays well formed.
std::string voice_note_text(std::string_view waveform_member) {
  return R"({"version":1,"blob_id":)" + in_quotes(kIdA) + R"(,"conversation_id":)" +
         in_quotes(kIdB) + R"(,"client_event_id":)" + in_quotes(kIdC) +
         R"(,"mime":"audio/wav;codec=pcm_s16le","duration_ms":1500,)" +
         std::string(waveform_member) +
         R"("plaintext_size":48044,"ciphertext_size":48060,"ciphertext_sha256":")" +
         std::string(64, 'd') +
         R"(","key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8","nonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX"})";
}

TEST(VoiceNoteContent, WritesAllTwelveKeysWithTheWaveformAsNumbers) {
  expect_golden(voice_note({2, 17, 31}), voice_note_text(R"("waveform":[2,17,31],)"),
                write_voice_note_content);
  // An empty waveform is still written, as `[]`; the key is not dropped.
  expect_golden(voice_note({}), voice_note_text(R"("waveform":[],)"), write_voice_note_content);
}

TEST(VoiceNoteContent, WaveformIsDefaultedButNeverNull) {
  // An absent key gives the same record as an empty list. Levels 0 and 255 are the two ends of
  // uint8, and the long row shows that a list of 200 levels is read in full.
  expect_accepted<VoiceNoteContent>({
      {"waveform_absent", voice_note_text(""), voice_note({})},
      {"three_levels", voice_note_text(R"("waveform":[0,255,7],)"), voice_note({0, 255, 7})},
      {"two_hundred_levels",
       voice_note_text(R"("waveform":[)" +
                       [] {
                         std::string levels;
                         // The first level goes in bare and the other 199 bring a leading comma,
                         // so the list ends without a trailing one.
                         for (int i = 0; i < 200; ++i) levels += (i > 0 ? ",9" : "9");
                         return levels;
                       }() +
                       "],"),
       voice_note(std::vector<std::uint8_t>(200, 9))},
  });
  // Reading and writing back does not reproduce this text: the missing key returns as an explicit
  // empty array.
  EXPECT_EQ(write_voice_note_content(read<VoiceNoteContent>(voice_note_text("")).value()),
            voice_note_text(R"("waveform":[],)"));
  // The default covers absence only. Null and text have the wrong type, while 256 is an integer
  // outside uint8 and so gives invalid_value. The last row uses the array form and stops after six
  // elements, just before the waveform; the default does not fill the gap there, because all
  // twelve places are required.
  expect_refused<VoiceNoteContent>({
      {"waveform_null", voice_note_text(R"("waveform":null,)"), FailureKind::invalid_type,
       "invalid type: null, expected a byte array"},
      {"waveform_level_too_large", voice_note_text(R"("waveform":[256],)"),
       FailureKind::invalid_value, "invalid value: integer `256`, expected uint8"},
      {"waveform_as_text", voice_note_text(R"("waveform":"AQI",)"), FailureKind::invalid_type,
       "invalid type: string \"AQI\", expected a byte array"},
      {"array_short_after_waveform",
       "[1," + in_quotes(kIdA) + "," + in_quotes(kIdB) + "," + in_quotes(kIdC) + R"(,"m",1500])",
       FailureKind::invalid_length,
       "invalid length 6, expected struct VoiceNoteContent with 12 elements"},
  });
}

// The times are stored as given, with no check that expiry follows issue, so tests can build
// backward or overflowing windows. The version is named only by the row that needs one other than
// 1.
CallOfferContent offer(std::int64_t issued, std::int64_t expires, std::uint8_t version = 1) {
  return CallOfferContent{
      version, id(kIdA), id(kIdB), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", issued, expires};
}

TEST(CallOfferContent, WritesItsSixKeysInOrder) {
  // The times cover a negative value and the largest int64, so both the sign and all nineteen
  // digits must survive writing.
  const std::string golden = R"({"version":1,"call_id":)" + in_quotes(kIdA) +
                             R"(,"conversation_id":)" + in_quotes(kIdB) +
                             R"(,"key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",)"
                             R"("issued_at_ms":-5,"expires_at_ms":9223372036854775807})";
  expect_golden(offer(-5, kMax), golden,
                [](const CallOfferContent& o) { return append_with(write_call_offer_content, o); });
  // Starting from a filled string proves that the writer appends; one that assigned or cleared its
  // argument would lose the prefix.
  std::string out = "prefix:";
  write_call_offer_content(out, offer(-5, kMax));
  EXPECT_EQ(out, "prefix:" + golden);
}

TEST(CallOfferContent, ExpiryIsSixtySecondsLaterAndSaturates) {
  struct Case {
    std::int64_t issued;
    std::int64_t expires;
  };
  // kMax - 60000 is the last issue time whose sum still fits. One millisecond later the sum would
  // be kMax + 1, so the result is held at kMax. At kMin nothing is clamped, since adding a
  // positive number cannot go below the range.
  for (const Case c : std::vector<Case>{{1700000000000, 1700000060000},
                                        {0, 60000},
                                        {-60000, 0},
                                        {kMax - 60000, kMax},
                                        {kMax - 59999, kMax},
                                        {kMax, kMax},
                                        {kMin, kMin + 60000}}) {
    EXPECT_EQ(call_offer_expiry(c.issued), c.expires) << c.issued;
  }
}

TEST(CallOfferContent, LivenessFollowsTheWindowWithSaturatingArithmetic) {
  // In these rows an offer is live when its version is 1, it was issued at most 5000 ms ahead of
  // the clock, it expires strictly after the clock, and its window is at most 60000 ms. Each row
  // expected to be false breaks exactly one of these conditions, so a failure points at the
  // condition that changed.
  constexpr std::int64_t now = 1700000000000;
  struct Case {
    const char* name;
    CallOfferContent offer;
    std::int64_t now;
    bool live;
  };
  // Near the top of the range, adding 5000 to a clock of kMax - 1000 would overflow, yet that
  // offer is only 900 ms ahead and must count as live. The last row has a window of -2000 ms: the
  // window has an upper limit only, so the offer stays live until its expiry at now + 1000.
  const std::vector<Case> cases = {
      {"fresh", offer(now, now + 60000), now, true},
      {"issued_five_seconds_ahead", offer(now + 5000, now + 65000), now, true},
      {"issued_more_than_five_seconds_ahead", offer(now + 5001, now + 65001), now, false},
      {"expires_now", offer(now - 60000, now), now, false},
      {"expires_a_millisecond_later", offer(now - 59999, now + 1), now, true},
      {"window_longer_than_a_minute", offer(now, now + 60001), now, false},
      {"other_version", offer(now, now + 60000, 2), now, false},
      {"clock_near_the_end_of_time", offer(kMax - 100, kMax), kMax - 1000, true},
      {"issued_near_the_end_of_time_clock_at_it", offer(kMax - 10, kMax), kMax - 1, true},
      // Without saturation the window would wrap around to a negative length.
      {"window_overflowing_int64", offer(kMin, kMax), 0, false},
      {"expiry_before_issue_inside_the_skew", offer(now + 3000, now + 1000), now, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_offer_is_live(c.offer, c.now), c.live) << c.name;
  }
}

TEST(CallControlContent, WritesEachActionAndNamesItsContentKind) {
  struct Case {
    CallControlAction action;
    std::string_view text;
    std::string_view content_kind;
  };
  // The action has two spellings that must stay in step: the text inside the record, such as
  // `answer`, and the content kind that names the whole record, such as `call_answer`.
  for (const Case c : std::vector<Case>{{CallControlAction::answer, "answer", "call_answer"},
                                        {CallControlAction::reject, "reject", "call_reject"},
                                        {CallControlAction::hangup, "hangup", "call_hangup"}}) {
    const CallControlContent control{1, id(kIdA), id(kIdB), c.action};
    const std::string golden = R"({"version":1,"call_id":)" + in_quotes(kIdA) +
                               R"(,"conversation_id":)" + in_quotes(kIdB) + R"(,"action":")" +
                               std::string(c.text) + "\"}";
    // This writer also appends to a string, but append_with takes only offer writers, so the
    // adapter is written out here.
    expect_golden(control, golden, [](const CallControlContent& v) {
      std::string out;
      write_call_control_content(out, v);
      return out;
    });
    EXPECT_EQ(call_control_content_kind(c.action), c.content_kind);
  }
}

TEST(CallControlContent, ReadsTheActionInBothFormsAndRefersToItsOffer) {
  // Stops right after the action key, so each row supplies the value and the brace that closes the
  // record.
  const std::string head = R"({"version":1,"call_id":)" + in_quotes(kIdA) +
                           R"(,"conversation_id":)" + in_quotes(kIdB) + R"(,"action":)";
  // An action may come as an object whose single key names it and whose value is null. The second
  // closing brace in the row ends the record itself.
  expect_accepted<CallControlContent>({
      {"one_key_object", head + R"({"hangup":null}})",
       CallControlContent{1, id(kIdA), id(kIdB), CallControlAction::hangup}},
  });
  // Action texts are matched by exact case, so `Answer` is an unknown variant. Null is refused for
  // its type before any name is compared.
  expect_refused<CallControlContent>({
      {"capital_letter", head + R"("Answer"})", FailureKind::unknown_text,
       "unknown variant `Answer`, expected one of `answer`, `reject`, `hangup`"},
      {"null_action", head + "null}", FailureKind::invalid_type,
       "expected value: a CallControlAction text"},
  });
  // A control belongs to an offer only if both the call id and the conversation id match. The two
  // false checks change one id each, so comparing just one of them would not pass.
  const CallOfferContent call = offer(0, 60000);
  EXPECT_TRUE(call_control_refers_to({1, id(kIdA), id(kIdB), CallControlAction::answer}, call));
  EXPECT_FALSE(call_control_refers_to({1, id(kIdA), id(kIdC), CallControlAction::answer}, call));
  EXPECT_FALSE(call_control_refers_to({1, id(kIdC), id(kIdB), CallControlAction::answer}, call));
}

// Shared by the outgoing and envelope tests; its ciphertext must equal the one spelled out in
// their JSON literals.
const RtcSignalPayload kPayload{RtcSignalPayload::Opaque{"c2VhbGVk"}};

TEST(OutgoingRtcSignal, WritesSixKeysWithTheTagFirstInThePayload) {
  const OutgoingRtcSignal signal{"webrtc", 1, id(kIdA), id(kIdB), id(kIdC), kPayload};
  EXPECT_EQ(write_outgoing_rtc_signal(signal),
            R"({"type":"webrtc","version":1,"call_id":)" + in_quotes(kIdA) +
                R"(,"conversation_id":)" + in_quotes(kIdB) + R"(,"target_device_id":)" +
                in_quotes(kIdC) + R"(,"payload":{"kind":"opaque","ciphertext":"c2VhbGVk"}})");
  // A default signal carries the type and version the program sends.
  const OutgoingRtcSignal defaults;
  EXPECT_EQ(defaults.type, "webrtc");
  EXPECT_EQ(defaults.version, 1);
}

TEST(RtcSignalEnvelope, ReadsTheSevenKeysAndNeverTheOutgoingForm) {
  const std::string envelope =
      R"({"type":"webrtc","version":1,"call_id":)" + in_quotes(kIdA) + R"(,"conversation_id":)" +
      in_quotes(kIdB) + R"(,"sender_device_id":)" + in_quotes(kIdC) + R"(,"target_device_id":)" +
      in_quotes(kIdA) + R"(,"payload":{"kind":"opaque","ciphertext":"c2VhbGVk"}})";
  // The second row is the array form: values stand in member order without keys, and the payload
  // is itself an array with its tag first. It also shows that the reader keeps type `hello` and
  // version 3 as they come, so code that needs `webrtc` and 1 has to compare them itself.
  expect_accepted<RtcSignalEnvelope>({
      {"object", envelope,
       RtcSignalEnvelope{"webrtc", 1, id(kIdA), id(kIdB), id(kIdC), id(kIdA), kPayload}},
      {"other_type_and_version_read",
       "[\"hello\",3," + in_quotes(kIdA) + "," + in_quotes(kIdB) + "," + in_quotes(kIdC) + "," +
           in_quotes(kIdA) + R"(,["opaque","c2VhbGVk"]])",
       RtcSignalEnvelope{"hello", 3, id(kIdA), id(kIdB), id(kIdC), id(kIdA), kPayload}},
  });
  const OutgoingRtcSignal outgoing{"webrtc", 1, id(kIdA), id(kIdB), id(kIdC), kPayload};
  // The first row feeds real writer output to the envelope reader, which refuses it because no
  // sender is named. The second cuts the valid text just before the tag value and joins a new tail
  // that closes both the payload and the envelope, so only the payload is wrong.
  expect_refused<RtcSignalEnvelope>({
      {"outgoing_form", write_outgoing_rtc_signal(outgoing), FailureKind::missing_key,
       "missing key `sender_device_id`"},
      {"unknown_payload_kind",
       envelope.substr(0, envelope.find("\"opaque\"")) + R"("audio","ciphertext":"x"}})",
       FailureKind::unknown_text, "unknown variant `audio`, expected one of `opaque`"},
  });
}

TEST(RtcSignalPayload, ReadsTheTagAndTheVariantFromEitherForm) {
  const auto payload = [](std::string ciphertext) {
    return RtcSignalPayload{RtcSignalPayload::Opaque{std::move(ciphertext)}};
  };
  expect_accepted<RtcSignalPayload>({
      {"tag_first", R"({"kind":"opaque","ciphertext":"AAE="})", payload("AAE=")},
      {"tag_last", R"({"ciphertext":"AAE=","kind":"opaque"})", payload("AAE=")},
      {"other_member_ignored", R"({"kind":"opaque","pad":[[1,{"a":[]}],null],"ciphertext":"AAE="})",
       payload("AAE=")},
      {"array_form", R"(["opaque","AAE="])", payload("AAE=")},
      {"escaped_key", R"({"\u006bind":"opaque","ciphertext":"AAE="})", payload("AAE=")},
  });
  expect_golden(payload("AAE="), R"({"kind":"opaque","ciphertext":"AAE="})",
                [](const RtcSignalPayload& p) { return write(p); });
}

TEST(RtcSignalPayload, RefusesEachBrokenShape) {
  // In the array form the tag is not counted: `["opaque"]` has length 0 and `["opaque","a","b"]`
  // has length 2, where 1 is needed. An empty array has no tag at all and so reports a missing
  // kind, not a length. A repeated key is refused even when both values are equal.
  expect_refused<RtcSignalPayload>({
      {"no_kind", R"({"ciphertext":"AAE="})", FailureKind::missing_key, "missing key `kind`"},
      {"empty_object", "{}", FailureKind::missing_key, "missing key `kind`"},
      {"unknown_kind", R"({"kind":"Opaque","ciphertext":"AAE="})", FailureKind::unknown_text,
       "unknown variant `Opaque`, expected one of `opaque`"},
      {"kind_is_a_number", R"({"kind":5,"ciphertext":"AAE="})", FailureKind::invalid_type,
       "invalid type: integer `5`, expected a string naming the variant"},
      {"kind_is_an_object", R"({"kind":{"opaque":null},"ciphertext":"AAE="})",
       FailureKind::invalid_type, "invalid type: object, expected a string naming the variant"},
      {"kind_twice", R"({"kind":"opaque","kind":"opaque","ciphertext":"AAE="})",
       FailureKind::duplicate_key, "duplicate key `kind`"},
      // The tag is judged while reading; the variant only after the object closed.
      {"bad_tag_before_bad_ciphertext", R"({"ciphertext":5,"kind":"audio"})",
       FailureKind::unknown_text, "unknown variant `audio`, expected one of `opaque`"},
      {"no_ciphertext", R"({"kind":"opaque"})", FailureKind::missing_key,
       "missing key `ciphertext`"},
      {"ciphertext_twice", R"({"ciphertext":"a","kind":"opaque","ciphertext":"b"})",
       FailureKind::duplicate_key, "duplicate key `ciphertext`"},
      {"ciphertext_is_a_number", R"({"kind":"opaque","ciphertext":12})", FailureKind::invalid_type,
       "invalid type: integer `12`, expected a string"},
      {"trailing_comma", R"({"kind":"opaque","ciphertext":"a",})", FailureKind::syntax,
       "trailing comma before `}`"},
      {"empty_array", "[]", FailureKind::missing_key, "missing key `kind`"},
      {"tag_alone", R"(["opaque"])", FailureKind::invalid_length,
       "invalid length 0, expected struct variant RtcSignalPayload::Opaque with 1 element"},
      {"two_elements_after_tag", R"(["opaque","a","b"])", FailureKind::invalid_length,
       "invalid length 2, expected struct variant RtcSignalPayload::Opaque with 1 element"},
      {"array_ciphertext_not_text", R"(["opaque",null])", FailureKind::invalid_type,
       "invalid type: null, expected a string"},
      {"array_unknown_tag", R"(["sealed","a"])", FailureKind::unknown_text,
       "unknown variant `sealed`, expected one of `opaque`"},
      {"string", R"("opaque")", FailureKind::invalid_type,
       "invalid type: string \"opaque\", expected internally tagged enum RtcSignalPayload"},
      {"null", "null", FailureKind::invalid_type,
       "invalid type: null, expected internally tagged enum RtcSignalPayload"},
  });
}

TEST(IceConfigResponse, ReadsServersWithOrWithoutCredentials) {
  // A null username and an absent credential both read as no value, as the second server shows. An
  // empty server list and a lifetime of zero are accepted.
  expect_accepted<IceConfigResponse>({
      {"turn_and_stun",
       R"({"ice_servers":[{"urls":["turn:t.example:3478?transport=udp"],"username":"u","credential":"c"},)"
       R"({"urls":["stun:s.example"],"username":null}],"ttl_seconds":600})",
       IceConfigResponse{{IceServer{{"turn:t.example:3478?transport=udp"}, "u", "c"},
                          IceServer{{"stun:s.example"}, std::nullopt, std::nullopt}},
                         600}},
      {"no_servers", R"({"ice_servers":[],"ttl_seconds":0})", IceConfigResponse{{}, 0}},
  });
  // Without keys, position alone tells the members apart, so an absent username or credential must
  // hold its place with a null.
  expect_accepted<IceServer>({
      {"array_with_two_nulls", R"([["stun:s.example"],null,null])",
       IceServer{{"stun:s.example"}, std::nullopt, std::nullopt}},
  });
  // A single string is not widened into a list of one. The short arrays fail although the object
  // form may leave out username and credential; only urls is required there.
  expect_refused<IceServer>({
      {"urls_as_one_string", R"({"urls":"stun:s.example"})", FailureKind::invalid_type,
       "invalid type: string \"stun:s.example\", expected an array"},
      {"array_of_urls_only", R"([["stun:s.example"]])", FailureKind::invalid_length,
       "invalid length 1, expected struct IceServer with 3 elements"},
      {"array_without_credential", R"([["stun:s.example"],"u"])", FailureKind::invalid_length,
       "invalid length 2, expected struct IceServer with 3 elements"},
      {"no_urls", R"({"username":"u"})", FailureKind::missing_key, "missing key `urls`"},
  });
  // One bad server fails the whole response, and the message describes the innermost value. The
  // negative lifetime is still an integer, so it is reported as out of range and not as a wrong
  // type.
  expect_refused<IceConfigResponse>({
      {"bad_server_fails_the_response", R"({"ice_servers":[{"urls":[1]}],"ttl_seconds":1})",
       FailureKind::invalid_type, "invalid type: integer `1`, expected a string"},
      {"ttl_negative", R"({"ice_servers":[],"ttl_seconds":-1})", FailureKind::invalid_value,
       "invalid value: integer `-1`, expected uint64"},
  });
}

}  // namespace
}  // namespace zb::wire::records_test
