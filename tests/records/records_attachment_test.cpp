// Attachment contents: the writer's exact text, both reading paths, the array form's optional
// tail and the refusals.

#include <gtest/gtest.h>

#include "records_test_support.hpp"
#include "zb/wire/records/attachment.hpp"

namespace zb::wire::records_test {
namespace {

// Has the length of a SHA-256 digest in hex. The parentheses matter: with braces this would be a
// string of two characters, the one with code 64 and a c.
const std::string kSha(64, 'c');
// Standard base64 without padding of the bytes 0 to 31 and 0 to 23.
constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// 24 bytes divide by three, so these 32 characters need no padding in any case. The 32 bytes of
// the key give 43 characters and would otherwise end in one equals sign.
constexpr std::string_view kNonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX";

// The base record of these tests: one blob, no thumbnail and no chunks. The values are matched to
// the fields by position, and several neighbours share a type, so two swapped strings would still
// compile. The two key helpers below spell out the same values and have to change with it.
AttachmentContent single_blob() {
  return AttachmentContent{
      1,    id(kIdA), id(kIdB), id(kIdC),          "report.pdf",        "application/pdf",
      1234, 1250,     kSha,     std::string(kKey), std::string(kNonce), std::nullopt,
      {}};
}

// The eleven keys from `version` to `nonce` of single_blob(), without the braces.
std::string single_blob_keys() {
  // Tests append further keys behind nonce, and the missing_nonce row cuts the text off where
  // nonce begins. So nonce has to stay last, or that row would lose other keys too.
  return R"("version":1,"blob_id":)" + in_quotes(kIdA) + R"(,"conversation_id":)" +
         in_quotes(kIdB) + R"(,"client_event_id":)" + in_quotes(kIdC) +
         R"(,"file_name":"report.pdf","mime":"application/pdf","plaintext_size":1234,)"
         R"("ciphertext_size":1250,"ciphertext_sha256":")" +
         kSha + R"(","key":")" + std::string(kKey) + R"(","nonce":")" + std::string(kNonce) + "\"";
}

// The same eleven values in array form, with the closing bracket left to the caller. Adding ]
// gives eleven elements, while ,null,[]] gives all thirteen.
std::string single_blob_array() {
  return "[1," + in_quotes(kIdA) + "," + in_quotes(kIdB) + "," + in_quotes(kIdC) +
         R"(,"report.pdf","application/pdf",1234,1250,")" + kSha + R"(",")" + std::string(kKey) +
         R"(",")" + std::string(kNonce) + "\"";
}

// The index shifts both sizes so that the chunks can be told apart: chunk 0 has 100 and 116, chunk
// 1 has 101 and 117. The count is fixed at 2, which fits the list built in chunked_with_thumbnail.
AttachmentChunkContent chunk(std::uint32_t index, std::string_view blob) {
  return AttachmentChunkContent{index,       2,    id(blob),          100 + index,
                                116 + index, kSha, std::string(kKey), std::string(kNonce)};
}

// The exact text the writer must give for chunk() with the same arguments. Sizes, count and order
// of keys have to follow any change there.
std::string chunk_text(std::uint32_t index, std::string_view blob) {
  return R"({"index":)" + std::to_string(index) + R"(,"count":2,"blob_id":)" + in_quotes(blob) +
         R"(,"plaintext_size":)" + std::to_string(100 + index) + R"(,"ciphertext_size":)" +
         std::to_string(116 + index) + R"(,"ciphertext_sha256":")" + kSha + R"(","key":")" +
         std::string(kKey) + R"(","nonce":")" + std::string(kNonce) + "\"}";
}

AttachmentContent chunked_with_thumbnail() {
  // Keeps the plaintext_size of 1234, although the two chunks add up to 201. Reading and writing
  // do not compare the two.
  AttachmentContent content = single_blob();
  // With chunks, the id, digest, key and nonce sit in each chunk and the outer ones are blank.
  // Blank does not mean left out: the id is written as zeros with hyphens and the three strings as
  // empty strings.
  content.blob_id = Uuid{};
  content.ciphertext_sha256.clear();
  content.key.clear();
  content.nonce.clear();
  // The sum of the chunks' ciphertext sizes, 116 + 117.
  content.ciphertext_size = 233;
  content.thumbnail = AttachmentThumbnail{"image/png", "iVBORw0KGgo"};
  content.chunks = {chunk(0, kIdA), chunk(1, kIdC)};
  return content;
}

// A missing thumbnail and an empty list of chunks leave out their keys altogether; neither null
// nor [] is written.
TEST(AttachmentContentWriter, WritesElevenKeysForASingleBlobWithoutPreview) {
  expect_golden(single_blob(), "{" + single_blob_keys() + "}", write_attachment_content);
}

TEST(AttachmentContentWriter, WritesThumbnailAndChunksAfterTheElevenKeys) {
  // The two optional keys come last, in the order thumbnail, chunks, and the chunks keep the order
  // of the list.
  const std::string golden =
      R"({"version":1,"blob_id":"00000000-0000-0000-0000-000000000000","conversation_id":)" +
      in_quotes(kIdB) + R"(,"client_event_id":)" + in_quotes(kIdC) +
      R"(,"file_name":"report.pdf","mime":"application/pdf","plaintext_size":1234,)"
      R"("ciphertext_size":233,"ciphertext_sha256":"","key":"","nonce":"",)"
      R"("thumbnail":{"mime":"image/png","data":"iVBORw0KGgo"},"chunks":[)" +
      chunk_text(0, kIdA) + "," + chunk_text(1, kIdC) + "]}";
  expect_golden(chunked_with_thumbnail(), golden, write_attachment_content);
}

TEST(AttachmentContentReader, AbsentNullAndEmptyValuesReadAsNoPreviewAndNoChunks) {
  const std::string keys = single_blob_keys();
  // All rows must read as the same record. The array rows stop after the eleventh, twelfth and
  // thirteenth element, which shows that only the last two may be missing from the end.
  expect_accepted<AttachmentContent>({
      {"keys_in_reverse_order",
       R"({"nonce":")" + std::string(kNonce) + R"(","key":")" + std::string(kKey) +
           R"(","ciphertext_sha256":")" + kSha +
           R"(","ciphertext_size":1250,"plaintext_size":1234,"mime":"application/pdf",)"
           R"("file_name":"report.pdf","client_event_id":)" +
           in_quotes(kIdC) + R"(,"conversation_id":)" + in_quotes(kIdB) + R"(,"blob_id":)" +
           in_quotes(kIdA) + R"(,"version":1})",
       single_blob()},
      {"thumbnail_null", "{" + keys + R"(,"thumbnail":null})", single_blob()},
      {"chunks_empty", "{" + keys + R"(,"chunks":[]})", single_blob()},
      {"unknown_keys_skipped", "{" + keys + R"(,"extra":{"deep":[[{"x":null}]]}})", single_blob()},
      {"array_of_eleven", single_blob_array() + "]", single_blob()},
      {"array_of_twelve_with_null_thumbnail", single_blob_array() + ",null]", single_blob()},
      {"array_of_thirteen", single_blob_array() + ",null,[]]", single_blob()},
  });
  // What reads with null or empty values is written back without those keys.
  EXPECT_EQ(write_attachment_content(
                read_attachment_content("{" + keys + R"(,"thumbnail":null,"chunks":[]})").value()),
            "{" + keys + "}");
}

TEST(AttachmentContentReader, ThumbnailAndChunksMayComeInArrayForm) {
  const AttachmentContent expected = chunked_with_thumbnail();
  std::string text = write_attachment_content(expected);
  const std::string object_thumbnail = R"({"mime":"image/png","data":"iVBORw0KGgo"})";
  // Swaps the object for its array form inside otherwise unchanged text. If the writer's output no
  // longer held the object, find would return npos and replace would throw, so the test cannot
  // pass on text that was never changed.
  text.replace(text.find(object_thumbnail), object_thumbnail.size(),
               R"(["image/png","iVBORw0KGgo"])");
  EXPECT_EQ(read_attachment_content(text).value(), expected);
}

TEST(AttachmentContentReader, RefusesWhatBreaksTheRules) {
  const std::string keys = single_blob_keys();
  std::string chunk_without_count = chunk_text(0, kIdA);
  // Removes the ten characters of the count key, its value and the comma behind it, which leaves a
  // well-formed object. The length has to be adapted if the count gets more digits.
  chunk_without_count.erase(chunk_without_count.find(R"("count":2,)"), 10);
  // A null is refused for chunks though it is accepted for thumbnail: a list is either left out or
  // an array. The ten-element row gets by with one-letter strings because contents are not
  // checked, so its length is the only thing wrong. The message speaks of 13 elements even though
  // eleven are enough. In bad_blob_id the bad value is reported ahead of the many missing keys.
  expect_refused<AttachmentContent>({
      {"chunks_null", "{" + keys + R"(,"chunks":null})", FailureKind::invalid_type,
       "invalid type: null, expected an array"},
      {"array_of_ten",
       "[1," + in_quotes(kIdA) + "," + in_quotes(kIdB) + "," + in_quotes(kIdC) +
           R"(,"f","m",1,2,"s","k"])",
       FailureKind::invalid_length,
       "invalid length 10, expected struct AttachmentContent with 13 elements"},
      {"array_of_fourteen", single_blob_array() + ",null,[],1]", FailureKind::trailing_characters,
       "trailing characters: more elements than struct AttachmentContent with 13 elements"},
      {"missing_nonce", "{" + keys.substr(0, keys.find(R"(,"nonce")")) + "}",
       FailureKind::missing_key, "missing key `nonce`"},
      {"chunk_without_count", "{" + keys + R"(,"chunks":[)" + chunk_without_count + "]}",
       FailureKind::missing_key, "missing key `count`"},
      {"thumbnail_without_data", "{" + keys + R"(,"thumbnail":{"mime":"image/png"}})",
       FailureKind::missing_key, "missing key `data`"},
      {"thumbnail_array_of_one", "{" + keys + R"(,"thumbnail":["image/png"]})",
       FailureKind::invalid_length,
       "invalid length 1, expected struct AttachmentThumbnail with 2 elements"},
      {"duplicate_key", "{" + keys + R"(,"mime":"text/plain"})", FailureKind::duplicate_key,
       "duplicate key `mime`"},
      {"string_for_record", R"("attachment")", FailureKind::invalid_type,
       "invalid type: string \"attachment\", expected struct AttachmentContent"},
      {"bad_blob_id", R"({"version":1,"blob_id":"1234"})", FailureKind::uuid,
       "invalid UUID: invalid length: expected 32, 36, 38 or 45 characters, found 4"},
  });
  // Read on its own, the chunk gives the same failure as inside the list above, with nothing added
  // about where it was nested.
  expect_refused<AttachmentChunkContent>({
      {"chunk_alone_without_count", chunk_without_count, FailureKind::missing_key,
       "missing key `count`"},
  });
}

TEST(AttachmentContentParsedPath, ReadsLikeTheTextPath) {
  // Takes each record through its text and a generic value and back, once without and once with
  // the nested records.
  for (const AttachmentContent& content : {single_blob(), chunked_with_thumbnail()}) {
    const std::string text = write_attachment_content(content);
    EXPECT_EQ(read_attachment_content_from_value(parse_value(text).value()).value(), content);
  }
  // The array form with its tail left out has to work on a parsed value too.
  EXPECT_EQ(
      read_attachment_content_from_value(parse_value(single_blob_array() + "]").value()).value(),
      single_blob());
}

// A generic object holds one value per key and the later one replaces the earlier. By the time the
// record is read from it, the repeat can no longer be seen, so only the path from text can refuse
// it.
TEST(AttachmentContentParsedPath, LastDuplicateWinsWhereTheTextPathRefuses) {
  const std::string text = "{" + single_blob_keys() + R"(,"file_name":"later.pdf"})";
  EXPECT_EQ(read_attachment_content(text).error().kind, FailureKind::duplicate_key);
  const auto parsed = read_attachment_content_from_value(parse_value(text).value());
  ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
  EXPECT_EQ(parsed->file_name, "later.pdf");
}

TEST(AttachmentContentParsedPath, RefusalsCarryNoPosition) {
  // Fourteen elements give invalid_length here but trailing_characters from text: a parsed array
  // already knows its full length, while the text reader meets the extra element after the
  // thirteenth. The other kinds and messages are those of the text path.
  const std::vector<Refused> cases = {
      {"array_of_fourteen", single_blob_array() + ",null,[],1]", FailureKind::invalid_length,
       "invalid length 14, expected struct AttachmentContent with 13 elements"},
      {"array_of_ten",
       "[1," + in_quotes(kIdA) + "," + in_quotes(kIdB) + "," + in_quotes(kIdC) +
           R"(,"f","m",1,2,"s","k"])",
       FailureKind::invalid_length,
       "invalid length 10, expected struct AttachmentContent with 13 elements"},
      {"chunks_null", "{" + single_blob_keys() + R"(,"chunks":null})", FailureKind::invalid_type,
       "invalid type: null, expected an array"},
      {"missing_key", R"({"version":1})", FailureKind::missing_key, "missing key `blob_id`"},
      {"number_for_record", "5", FailureKind::invalid_type,
       "invalid type: integer `5`, expected struct AttachmentContent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = read_attachment_content_from_value(parse_value(c.text).value());
    ASSERT_FALSE(result.has_value());
    expect_failure(result.error(), c);
    // A parsed value no longer knows which line or column it came from.
    EXPECT_FALSE(result.error().position.has_value());
  }
}

TEST(AttachmentContentReader, ContentChecksAreLeftToTheDownloadStep) {
  // A version other than 1, a short key and a digest of the wrong length all read.
  AttachmentContent odd = single_blob();
  // All three values are wrong in meaning but right in type, and type is all the reader looks at.
  // Code that uses a record has to check these fields itself.
  odd.version = 9;
  odd.key = "short";
  odd.ciphertext_sha256 = "ab";
  EXPECT_EQ(read_attachment_content(write_attachment_content(odd)).value(), odd);
}

}  // namespace
}  // namespace zb::wire::records_test
