// Voice notes: known answers, the waveform, and every refusal of decrypt_voice_note.

#include "zb/crypto/sealing/voice_note.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "sealing_test_support.hpp"

namespace zb::crypto::testing {
namespace {

// Checks voice-note sealing and opening against separate reference helpers, so a mistake shared by
// encryption and decryption would still show. A fixed seed makes the drawn key and nonce
// repeatable, and replaying it lets the reference seal the same bytes a second way. The refusal
// cases start from a note that opens, alter it and compare the error, which also pins the order of
// the checks: binding, key and nonce, authentication, plaintext size.
constexpr std::uint64_t kSeed = 0x701ce;

// A WAV file: a 44-byte header (its contents do not matter) and 16-bit little-endian samples.
Bytes wav(const std::vector<std::int16_t>& samples) {
  Bytes out(44, 'H');
  for (const std::int16_t sample : samples) {
    // Going through the unsigned type keeps the two's complement bits, so -32768 becomes 0x8000
    // and is stored as 0x00, 0x80.
    const auto raw = static_cast<std::uint16_t>(sample);
    out.push_back(static_cast<std::uint8_t>(raw & 0xFF));
    out.push_back(static_cast<std::uint8_t>(raw >> 8));
  }
  return out;
}

// Expands runs of (count, value) into one flat list: {{1, 31}, {47, 2}} becomes 48 bars, a 31
// followed by 2s.
std::vector<std::uint8_t> bars(std::initializer_list<std::pair<std::size_t, std::uint8_t>> runs) {
  std::vector<std::uint8_t> out;
  for (const auto& [count, value] : runs) out.insert(out.end(), count, value);
  return out;
}

// The additional data that the seal authenticates. It must equal the library's text byte for byte,
// member order and missing spaces included, and the ids written out here must stay equal to
// kConversation and kEvent. Doubled braces make fmt print a single one.
std::string voice_aad(std::uint32_t duration_ms, std::uint64_t size) {
  return fmt::format(
      "{{\"version\":1,\"conversation_id\":\"3f2504e0-4f89-41d3-9a0c-0305e82c3301\","
      "\"client_event_id\":\"a1b2c3d4-e5f6-4789-8abc-def012345678\","
      "\"mime\":\"audio/wav;codec=pcm_s16le\",\"duration_ms\":{},\"plaintext_size\":{}}}",
      duration_ms, size);
}

TEST(EncryptVoiceNote, MatchesAnIndependentSealAndFillsTheRecord) {
  std::vector<std::int16_t> samples(480, 0);
  // 480 samples give 48 bars of 10. The peak is 32768 in the first and 0 in the others, hence one
  // 31 and 47 times 2.
  samples[0] = -32768;
  const Bytes file = wav(samples);
  SeededRandom random(kSeed);
  auto sealed = encrypt_voice_note(file, kConversation, kEvent, 2500, random);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().to_string();

  // Replays the same seed to learn the key and nonce that the call above drew.
  const DrawnKeys drawn = replay_key_and_nonce(kSeed);
  const Bytes expected = reference_seal(file, voice_aad(2500, file.size()), drawn.key, drawn.nonce);
  EXPECT_EQ(sealed->ciphertext, expected);
  const auto expected_waveform = bars({{1, 31}, {47, 2}});
  EXPECT_EQ(sealed->waveform, expected_waveform);

  const auto record = voice_note_content_from_sealed(std::move(*sealed), kBlob);
  wire::VoiceNoteContent expected_record;
  expected_record.version = 1;
  expected_record.blob_id = kBlob;
  expected_record.conversation_id = kConversation;
  expected_record.client_event_id = kEvent;
  expected_record.mime = "audio/wav;codec=pcm_s16le";
  expected_record.duration_ms = 2500;
  expected_record.waveform = expected_waveform;
  expected_record.plaintext_size = file.size();
  // Sealing adds 16 bytes: a file of 44 + 480 * 2 = 1004 bytes gives 1020 bytes of ciphertext.
  expected_record.ciphertext_size = file.size() + 16;
  expected_record.ciphertext_sha256 = reference_sha256_hex(expected);
  expected_record.key = reference_base64(drawn.key);
  expected_record.nonce = reference_base64(drawn.nonce);
  EXPECT_EQ(record, expected_record);
  EXPECT_TRUE(sealed->ciphertext.empty()) << "the record releases the uploaded ciphertext";

  const auto opened = decrypt_voice_note(record, expected, kConversation, kEvent);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(*opened, file);
}

TEST(EncryptVoiceNote, RefusesEmptyFilesAndShortDurations) {
  struct Case {
    std::string name;
    std::size_t size;
    std::uint32_t duration_ms;
    std::string expected;  // empty: seals
  };
  // An empty file with a short duration reports the empty file, so that check comes first. Files
  // of zero bytes seal, which shows that encryption does not ask for a valid WAV header.
  const std::vector<Case> cases = {
      {"empty, short too", 0, 10, "voice note cannot be empty"},
      {"empty", 0, 5000, "voice note cannot be empty"},
      {"999 ms", 100, 999, "voice note duration must be at least 1000 ms"},
      {"1000 ms", 100, 1000, ""},
      {"header only", 44, 1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeededRandom random(3);
    const auto sealed =
        encrypt_voice_note(Bytes(c.size, 0), kConversation, kEvent, c.duration_ms, random);
    if (c.expected.empty()) {
      ASSERT_TRUE(sealed.has_value()) << sealed.error().to_string();
      EXPECT_EQ(sealed->ciphertext.size(), c.size + 16);
    } else {
      ASSERT_FALSE(sealed.has_value());
      EXPECT_EQ(sealed.error().to_string(), c.expected);
    }
  }
}

TEST(VoiceNoteWaveform, TakesThePeakOfEachOfFortyEightBars) {
  std::vector<std::int16_t> hundred(100, 0);
  hundred[2] = 32767;  // bar 1 starts at floor(1 * 100 / 48) = 2
  std::vector<std::int16_t> long_note(24'000, 0);
  long_note[0] = 30000;
  struct Case {
    std::string name;
    Bytes file;
    std::vector<std::uint8_t> expected;
  };
  Bytes odd = wav({32767});
  odd.push_back(0x7F);  // a lone last byte is no sample
  // The expected heights fit 2 + floor(peak * 29 / 32767): 1129 * 29 = 32741 falls short of one
  // step and gives 2, while 1130 * 29 = 32770 reaches it and gives 3. The sign of a sample does
  // not matter. With fewer samples than bars, samples repeat, so three fill 16 bars each. Without
  // a whole sample after the header there are no bars.
  const std::vector<Case> cases = {
      {"header only", Bytes(44, 0), {}},
      {"header and one byte", Bytes(45, 0), {}},
      {"shorter than a header", Bytes(10, 0xFF), {}},
      {"one sample", wav({-32768}), bars({{48, 31}})},
      {"odd last byte ignored", odd, bars({{48, 31}})},
      {"silence", wav(std::vector<std::int16_t>(480, 0)), bars({{48, 2}})},
      {"peak 1129", wav({1129}), bars({{48, 2}})},
      {"peak 1130", wav({-1130}), bars({{48, 3}})},
      {"peak 32767", wav({32767}), bars({{48, 31}})},
      {"three samples repeat", wav({100, 20000, -32768}), bars({{16, 2}, {16, 19}, {16, 31}})},
      {"bar edges", wav(hundred), bars({{1, 2}, {1, 31}, {46, 2}})},
      {"48,044-byte file, loud start", wav(long_note), bars({{1, 28}, {47, 2}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(voice_note_waveform(c.file), c.expected);
  }
}

// A note as the receiver holds it, with the ids it expects. These default to the right ones, so a
// case sets just what should be wrong.
struct ReceivedNote {
  wire::VoiceNoteContent record;
  Bytes ciphertext;
  Uuid conversation = kConversation;
  Uuid event = kEvent;
  // Makes the declared size and digest match a changed ciphertext. Otherwise the binding check
  // refuses the note before authentication is reached.
  void redeclare() {
    record.ciphertext_size = ciphertext.size();
    record.ciphertext_sha256 = reference_sha256_hex(ciphertext);
  }
};

TEST(DecryptVoiceNote, ChecksBindingBeforeKeysAndRefusesEveryTamperedInput) {
  const Bytes file = wav(std::vector<std::int16_t>(300, 123));
  const DrawnKeys drawn = replay_key_and_nonce(kSeed);
  const std::string binding = "voice-note metadata binding mismatch";
  const std::string authentication = "voice-note authentication failed";
  struct Case {
    std::string name;
    std::function<void(ReceivedNote&)> change;
    std::string expected_outer;  // empty: opens
  };
  // The expected text tells which check stopped the note. Ciphertext size and digest belong to the
  // binding. Duration and plaintext size are in the authenticated data, so changing them surfaces
  // as an authentication failure.
  const std::vector<Case> cases = {
      {"untouched", [](ReceivedNote&) {}, ""},
      {"waveform and blob id ignored",
       [](ReceivedNote& r) {
         r.record.waveform = {1, 2, 3};
         r.record.blob_id = Uuid{};
       },
       ""},
      {"version 2", [](ReceivedNote& r) { r.record.version = 2; }, binding},
      {"other conversation, before the bad key",
       [](ReceivedNote& r) {
         r.conversation = kOtherId;
         r.record.key = "%";
       },
       binding},
      {"other event", [](ReceivedNote& r) { r.event = kOtherId; }, binding},
      {"one capital in the type", [](ReceivedNote& r) { r.record.mime = "audio/WAV;codec=pcm_s16le"; },
       binding},
      {"blank around the type", [](ReceivedNote& r) { r.record.mime = " audio/wav;codec=pcm_s16le"; },
       binding},
      {"truncated ciphertext", [](ReceivedNote& r) { r.ciphertext.pop_back(); }, binding},
      {"oversized ciphertext", [](ReceivedNote& r) { r.ciphertext.push_back(0); }, binding},
      {"flipped bit with the old digest", [](ReceivedNote& r) { r.ciphertext[3] ^= 2; }, binding},
      {"digest in upper case",
       [](ReceivedNote& r) {
         // The digest is compared as text, so the same value in capitals is refused.
         for (char& c : r.record.ciphertext_sha256) c = static_cast<char>(std::toupper(c));
       },
       binding},
      {"padded key", [](ReceivedNote& r) { r.record.key += "="; }, "decode voice-note key"},
      {"31-byte key", [](ReceivedNote& r) { r.record.key = reference_base64(pattern(31)); },
       "invalid voice-note key length"},
      {"padded nonce", [](ReceivedNote& r) { r.record.nonce += "="; }, "decode voice-note nonce"},
      {"12-byte nonce", [](ReceivedNote& r) { r.record.nonce = reference_base64(pattern(12)); },
       "invalid voice-note nonce length"},
      {"other duration", [](ReceivedNote& r) { r.record.duration_ms = 2501; }, authentication},
      {"duration below the minimum is not checked", [](ReceivedNote& r) { r.record.duration_ms = 10; },
       authentication},
      {"other plaintext size", [](ReceivedNote& r) { --r.record.plaintext_size; }, authentication},
      {"flipped bit, redeclared",
       [](ReceivedNote& r) {
         r.ciphertext[0] ^= 1;
         r.redeclare();
       },
       authentication},
      {"empty, redeclared",
       [](ReceivedNote& r) {
         r.ciphertext.clear();
         r.redeclare();
       },
       authentication},
      {"sealed over a false size",
       [&](ReceivedNote& r) {
         // The false size, 645 for a file of 644 bytes, is also sealed into the additional data.
         // Authentication therefore passes, and the mismatch shows when the opened length is
         // compared with the record.
         r.record.plaintext_size = file.size() + 1;
         r.ciphertext =
             reference_seal(file, voice_aad(2500, file.size() + 1), drawn.key, drawn.nonce);
         r.redeclare();
       },
       "voice-note plaintext size mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sealing anew with the same seed gives each case an unchanged note under the key and nonce in
    // `drawn`, which the last case seals with.
    SeededRandom random(kSeed);
    auto sealed = encrypt_voice_note(file, kConversation, kEvent, 2500, random).value();
    // The ciphertext is copied here because the next statement moves `sealed` into the record.
    ReceivedNote r{{}, sealed.ciphertext};
    r.record = voice_note_content_from_sealed(std::move(sealed), kBlob);
    c.change(r);
    expect_opened(decrypt_voice_note(r.record, r.ciphertext, r.conversation, r.event),
                  c.expected_outer, file);
  }
}

}  // namespace
}  // namespace zb::crypto::testing
