// Whole-file attachments: known answers, the record, and every refusal of decrypt_attachment.

#include "zb/crypto/sealing/attachment.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "sealing_test_support.hpp"

namespace zb::crypto::testing {
namespace {

// Seals attachments with encrypt_attachment, turns the result into a wire record and opens it with
// decrypt_attachment, checking the bytes against a seal computed directly with libsodium. Both
// sides start from the same seed, so replay_key_and_nonce gives the key and nonce of the tested
// seal as long as the key is drawn first and the nonce second. Each row of the refusal table gets
// its own sealed file, alters it or the expected ids, and names the error it must cause. Rows with
// several faults fix the order of checks: name, type, binding, key, nonce, then the cipher.
constexpr std::uint64_t kAttachmentSeed = 0xa77ac4;

// Writes the associated data by hand as a compact JSON array: version 1, the text of kConversation
// and kEvent, name, type and size. The ids are fixed, so it only fits seals made for those two.
// The name and type must arrive already quoted and escaped, because they are pasted in unchanged.
std::string whole_aad(std::string_view name_json, std::string_view mime_json, std::uint64_t size) {
  return fmt::format(
      "[1,\"3f2504e0-4f89-41d3-9a0c-0305e82c3301\","
      "\"a1b2c3d4-e5f6-4789-8abc-def012345678\",{},{},{}]",
      name_json, mime_json, size);
}

TEST(EncryptAttachment, MatchesAnIndependentSealOfTheHandWrittenAssociatedData) {
  const Bytes plaintext = bytes_of("hello, attachment");
  SeededRandom random(kAttachmentSeed);
  // The blanks around the name and the type are trimmed, but only the type is lowered: the name
  // keeps its capital "PDF" while "Application/PDF" becomes "application/pdf".
  auto sealed = encrypt_attachment(plaintext, kConversation, kEvent, "  Quote\"Отчёт.PDF ",
                                   " Application/PDF;Name=\"x\"", random);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().to_string();

  const DrawnKeys drawn = replay_key_and_nonce(kAttachmentSeed);
  // Built from the normalised name and type, not from the arguments above. If the seal
  // authenticated the raw text, the tags would differ and the ciphertext comparison would fail.
  const std::string aad =
      whole_aad(R"("Quote\"Отчёт.PDF")", R"("application/pdf;name=\"x\"")", plaintext.size());
  const Bytes expected_ciphertext = reference_seal(plaintext, aad, drawn.key, drawn.nonce);
  EXPECT_EQ(sealed->ciphertext, expected_ciphertext);
  EXPECT_EQ(sealed->ciphertext_sha256, reference_sha256_hex(expected_ciphertext));
  EXPECT_EQ(sealed->file_name, "Quote\"Отчёт.PDF");
  EXPECT_EQ(sealed->mime, "application/pdf;name=\"x\"");
  EXPECT_EQ(sealed->plaintext_size, plaintext.size());
  EXPECT_EQ(sealed->key.bytes, drawn.key);
  EXPECT_EQ(sealed->nonce, drawn.nonce);

  const wire::AttachmentThumbnail thumbnail{"image/png", "iVBORw0"};
  // The move empties the ciphertext in the sealed value, so the checks of its fields have to come
  // before this call. Only the emptiness of that ciphertext is checked afterwards.
  auto record = attachment_content_from_sealed(std::move(*sealed), kBlob, thumbnail);
  wire::AttachmentContent expected;
  expected.version = 1;
  expected.blob_id = kBlob;
  expected.conversation_id = kConversation;
  expected.client_event_id = kEvent;
  expected.file_name = "Quote\"Отчёт.PDF";
  expected.mime = "application/pdf;name=\"x\"";
  expected.plaintext_size = plaintext.size();
  // The cipher keeps the length and appends a 16-byte tag: 17 plaintext bytes give 33.
  expected.ciphertext_size = plaintext.size() + 16;
  expected.ciphertext_sha256 = reference_sha256_hex(expected_ciphertext);
  expected.key = reference_base64(drawn.key);
  expected.nonce = reference_base64(drawn.nonce);
  expected.thumbnail = thumbnail;
  EXPECT_EQ(record, expected);
  // Unpadded base64 turns 32 bytes into ten groups of four characters plus three for the last two
  // bytes, 43 in all. The 24-byte nonce is eight full groups, 32 characters.
  EXPECT_EQ(record.key.size(), 43u);
  EXPECT_EQ(record.nonce.size(), 32u);
  EXPECT_TRUE(sealed->ciphertext.empty()) << "the record releases the uploaded ciphertext";

  const auto opened = decrypt_attachment(record, expected_ciphertext, kConversation, kEvent);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(*opened, plaintext);
}

// The limit is 24 * 1024 * 1024 = 25,165,824 plaintext bytes, and zero bytes are refused with the
// same message. A row with two faults shows which check runs first: size before name, and name
// before type.
TEST(EncryptAttachment, EnforcesTheSingleBlobLimitFirst) {
  struct Case {
    std::string name;
    std::size_t size;
    std::string file_name;
    std::string mime;
    std::string expected;  // empty: seals
  };
  const std::vector<Case> cases = {
      {"one byte", 1, "a", "x/y", ""},
      {"exactly 24 MiB", 25'165'824, "a", "x/y", ""},
      {"one byte over", 25'165'825, "a", "x/y", "attachment must contain 1..=25165824 bytes"},
      {"empty, bad name too", 0, "..", "x/y", "attachment must contain 1..=25165824 bytes"},
      {"bad name before bad type", 4, "a/b", "none", "invalid attachment file name"},
      {"bad type", 4, "a", "none", "invalid attachment MIME type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeededRandom random(1);
    const Bytes plaintext(c.size, 0x5a);
    const auto sealed =
        encrypt_attachment(plaintext, kConversation, kEvent, c.file_name, c.mime, random);
    if (c.expected.empty()) {
      ASSERT_TRUE(sealed.has_value()) << sealed.error().to_string();
      EXPECT_EQ(sealed->ciphertext.size(), c.size + 16);
    } else {
      ASSERT_FALSE(sealed.has_value());
      EXPECT_EQ(sealed.error().to_string(), c.expected);
    }
  }
}

// A sealed file of known contents, and the record and ciphertext a receiver would hold.
struct Received {
  wire::AttachmentContent record;
  Bytes ciphertext;
};

// The fixed seed gives every call the same key, nonce and ciphertext, so a table row differs from
// the untouched one only by its own change. The type is recorded as "image/png", the name exactly
// as given.
Received received_file(const Bytes& plaintext) {
  SeededRandom random(kAttachmentSeed);
  auto sealed =
      encrypt_attachment(plaintext, kConversation, kEvent, "Photo.png", "IMAGE/PNG", random)
          .value();
  // Copied before the move below, which takes the ciphertext out of the sealed value.
  Bytes ciphertext = sealed.ciphertext;
  return {attachment_content_from_sealed(std::move(sealed), kBlob, std::nullopt),
          std::move(ciphertext)};
}

// Makes the record match a changed ciphertext again, so the test reaches the cipher.
void redeclare(Received& r) {
  // Both fields must follow the ciphertext. If either were stale, the opening would stop at the
  // binding mismatch and the cipher would never see the change.
  r.record.ciphertext_size = r.ciphertext.size();
  r.record.ciphertext_sha256 = reference_sha256_hex(r.ciphertext);
}

TEST(DecryptAttachment, ChecksBindingBeforeKeysAndRefusesEveryTamperedInput) {
  const Bytes plaintext = pattern(1000, 1);
  // Same seed as received_file, so these are the key and nonce inside the record. The last row
  // needs them to make a seal of its own.
  const DrawnKeys drawn = replay_key_and_nonce(kAttachmentSeed);
  struct Case {
    std::string name;
    // The two ids are what the receiver expects and are passed to decrypt_attachment separately.
    // Changing them leaves the ids stored in the record alone, which is how a record from another
    // conversation or event is simulated.
    std::function<void(Received&, Uuid& conversation, Uuid& event)> change;
    std::string expected_outer;  // empty: opens to the plaintext
  };
  const std::string binding = "attachment metadata binding mismatch";
  const std::string authentication = "attachment authentication failed";
  // The type is normalised again on opening, so " Image/Png " still gives the sealed "image/png".
  // The name is compared with its case: "photo.png" changes the associated data and fails
  // authentication.
  const std::vector<Case> cases = {
      {"untouched", [](Received&, Uuid&, Uuid&) {}, ""},
      {"type in other case and blanks",
       [](Received& r, Uuid&, Uuid&) { r.record.mime = " Image/Png "; }, ""},
      {"chunks, thumbnail and blob id ignored",
       [](Received& r, Uuid&, Uuid&) {
         // None of these three fields enters the associated data or the checks of a whole-file
         // opening, so the file still opens.
         r.record.blob_id = Uuid{};
         r.record.chunks.resize(2);
         r.record.thumbnail = wire::AttachmentThumbnail{"", ""};
       },
       ""},
      {"name refused first",
       [](Received& r, Uuid& conversation, Uuid&) {
         // Name, type and conversation are all wrong here, and the name must be the one reported.
         r.record.file_name = "..";
         r.record.mime = "bad";
         conversation = kOtherId;
       },
       "invalid attachment file name"},
      {"type refused before binding",
       [](Received& r, Uuid& conversation, Uuid&) {
         r.record.mime = "bad";
         conversation = kOtherId;
       },
       "invalid attachment MIME type"},
      {"version 2", [](Received& r, Uuid&, Uuid&) { r.record.version = 2; }, binding},
      {"other conversation, before the bad key",
       [](Received& r, Uuid& conversation, Uuid&) {
         // The key is also padded, which alone would give a decoding error. The binding error has
         // to win.
         conversation = kOtherId;
         r.record.key += "=";
       },
       binding},
      {"other event", [](Received&, Uuid&, Uuid& event) { event = kOtherId; }, binding},
      {"plaintext size 0", [](Received& r, Uuid&, Uuid&) { r.record.plaintext_size = 0; }, binding},
      {"plaintext size over 24 MiB",
       [](Received& r, Uuid&, Uuid&) { r.record.plaintext_size = 25'165'825; }, binding},
      {"declared size one more", [](Received& r, Uuid&, Uuid&) { ++r.record.ciphertext_size; },
       binding},
      {"truncated ciphertext", [](Received& r, Uuid&, Uuid&) { r.ciphertext.pop_back(); }, binding},
      {"oversized ciphertext", [](Received& r, Uuid&, Uuid&) { r.ciphertext.push_back(0); },
       binding},
      {"digest in upper case",
       [](Received& r, Uuid&, Uuid&) {
         // The digest is compared as text and must be lower case. Digits stay as they are, so the
         // row relies on the digest holding at least one letter.
         for (char& c : r.record.ciphertext_sha256) c = static_cast<char>(std::toupper(c));
       },
       binding},
      {"flipped bit with the old digest", [](Received& r, Uuid&, Uuid&) { r.ciphertext[10] ^= 1; },
       binding},
      {"padded key", [](Received& r, Uuid&, Uuid&) { r.record.key += "="; },
       "decode attachment key"},
      {"31-byte key",
       [](Received& r, Uuid&, Uuid&) { r.record.key = reference_base64(pattern(31)); },
       "attachment key must contain exactly 32 bytes"},
      {"bad key before bad nonce",
       [](Received& r, Uuid&, Uuid&) {
         r.record.key = "!";
         r.record.nonce = "!";
       },
       "decode attachment key"},
      {"padded nonce", [](Received& r, Uuid&, Uuid&) { r.record.nonce += "="; },
       "decode attachment nonce"},
      {"25-byte nonce",
       [](Received& r, Uuid&, Uuid&) { r.record.nonce = reference_base64(pattern(25)); },
       "attachment nonce must contain exactly 24 bytes"},
      {"one letter of the name",
       [](Received& r, Uuid&, Uuid&) { r.record.file_name = "Photo.pnG"; }, authentication},
      {"name in other case", [](Received& r, Uuid&, Uuid&) { r.record.file_name = "photo.png"; },
       authentication},
      {"other type", [](Received& r, Uuid&, Uuid&) { r.record.mime = "image/jpeg"; },
       authentication},
      {"other plaintext size", [](Received& r, Uuid&, Uuid&) { r.record.plaintext_size = 999; },
       authentication},
      {"other key",
       [](Received& r, Uuid&, Uuid&) { r.record.key = reference_base64(pattern(32, 99)); },
       authentication},
      {"other nonce",
       [](Received& r, Uuid&, Uuid&) { r.record.nonce = reference_base64(pattern(24, 99)); },
       authentication},
      {"flipped bit, redeclared",
       [](Received& r, Uuid&, Uuid&) {
         r.ciphertext[10] ^= 0x80;
         redeclare(r);
       },
       authentication},
      {"flipped tag bit, redeclared",
       [](Received& r, Uuid&, Uuid&) {
         // The tag is the last 16 bytes, so the final byte belongs to it and not to the encrypted
         // file.
         r.ciphertext.back() ^= 1;
         redeclare(r);
       },
       authentication},
      {"truncated, redeclared",
       [](Received& r, Uuid&, Uuid&) {
         // Leaves 1015 bytes for a plaintext_size of 1000. The binding check still passes, so it
         // doesn't compare the two sizes with each other; the cipher is what refuses.
         r.ciphertext.resize(r.ciphertext.size() - 1);
         redeclare(r);
       },
       authentication},
      {"shorter than a tag, redeclared",
       [](Received& r, Uuid&, Uuid&) {
         // Five bytes can't hold the 16-byte tag. This is reported as failed authentication, with
         // no error of its own, and so is the empty ciphertext below.
         r.ciphertext.resize(5);
         redeclare(r);
       },
       authentication},
      {"empty, redeclared",
       [](Received& r, Uuid&, Uuid&) {
         r.ciphertext.clear();
         redeclare(r);
       },
       authentication},
      {"sealed over a false size",
       [&drawn](Received& r, Uuid&, Uuid&) {
         // A sender whose associated data claims 1001 bytes for a 1000-byte file.
         r.record.plaintext_size = 1001;
         // The seal is genuine for associated data that says 1001, so authentication succeeds and
         // 1000 bytes come out. Only the comparison of sizes after decryption can catch this.
         r.ciphertext =
             reference_seal(pattern(1000, 1), whole_aad(R"("Photo.png")", R"("image/png")", 1001),
                            drawn.key, drawn.nonce);
         redeclare(r);
       },
       "attachment plaintext size mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, since the change alters it in place.
    Received r = received_file(plaintext);
    Uuid conversation = kConversation;
    Uuid event = kEvent;
    c.change(r, conversation, event);
    // A fatal assertion inside expect_opened returns only from that helper, so the remaining rows
    // still run.
    expect_opened(decrypt_attachment(r.record, r.ciphertext, conversation, event),
                  c.expected_outer, plaintext);
  }
}

}  // namespace
}  // namespace zb::crypto::testing
