// Chunked attachments: chunk seals, the plan record, and opening one chunk at a time.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "sealing_test_support.hpp"
#include "zb/crypto/sealing/attachment.hpp"

namespace zb::crypto::testing {
namespace {

// Seals attachment chunks from repeatable random bytes and compares them with seals made by the
// reference helpers. seal_chunk makes a chunk, chunk_content_from_sealed turns it into its record,
// plan_chunked_attachment gathers the records into the attachment's content, and
// decrypt_attachment_chunk opens a chunk given that content, its record and its ciphertext.
// three_chunk_file runs the first two steps for a 700-byte file, and the later tests open it or
// alter copies of it to provoke each refusal.
constexpr std::uint64_t kChunksSeed = 0xc4c4;

// The text must equal the sealer's associated data byte for byte: JSON without blanks, the name
// trimmed with its capitals kept, the type in lower case, then the four numbers. Chunk 1 of 3 with
// 300 of 700 bytes ends in 700,300,1,3. The ids are fixed, so it fits only seals made for
// kConversation and kEvent.
std::string chunk_aad(std::uint64_t file_size, std::uint64_t chunk_size, std::uint32_t index,
                      std::uint32_t count) {
  return fmt::format(
      "[1,\"attachment-chunk\",\"3f2504e0-4f89-41d3-9a0c-0305e82c3301\","
      "\"a1b2c3d4-e5f6-4789-8abc-def012345678\",\"Video.MP4\",\"video/mp4\","
      "{},{},{},{}]",
      file_size, chunk_size, index, count);
}

// The name carries blanks and the type capitals, while chunk_aad holds their normalised forms, so
// the two agree only if the sealer normalises before it binds. A new generator for each call makes
// the key and nonce depend on the seed alone.
Result<SealedAttachmentChunk> seal_chunk(std::span<const std::uint8_t> chunk,
                                         std::uint64_t file_size, std::uint32_t index,
                                         std::uint32_t count, std::uint64_t seed = kChunksSeed) {
  SeededRandom random(seed);
  return encrypt_attachment_chunk(chunk, kConversation, kEvent, " Video.MP4 ", "Video/MP4",
                                  file_size, index, count, random);
}

TEST(EncryptAttachmentChunk, MatchesAnIndependentSealOfTheHandWrittenAssociatedData) {
  const Bytes chunk = pattern(300, 4);
  auto sealed = seal_chunk(chunk, 700, 1, 3);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().to_string();
  // Draws the key and nonce again from the same seed; with both known the seal is deterministic
  // and can be compared byte for byte.
  const DrawnKeys drawn = replay_key_and_nonce(kChunksSeed);
  const Bytes expected = reference_seal(chunk, chunk_aad(700, 300, 1, 3), drawn.key, drawn.nonce);
  EXPECT_EQ(sealed->ciphertext, expected);

  auto record = chunk_content_from_sealed(std::move(*sealed), kBlob);
  // Index 1 and count 3 lead the record. 316 is the 300 plaintext bytes plus the 16-byte tag, and
  // the digest covers the ciphertext, not the plaintext.
  const wire::AttachmentChunkContent expected_record{1,
                                                     3,
                                                     kBlob,
                                                     300,
                                                     316,
                                                     reference_sha256_hex(expected),
                                                     reference_base64(drawn.key),
                                                     reference_base64(drawn.nonce)};
  EXPECT_EQ(record, expected_record);
  EXPECT_TRUE(sealed->ciphertext.empty()) << "the record releases the uploaded ciphertext";
}

TEST(EncryptAttachmentChunk, EnforcesChunkAndFileLimits) {
  struct Case {
    std::string name;
    std::size_t chunk_size;
    std::uint64_t file_size;
    std::uint32_t index;
    std::uint32_t count;
    std::string file_name;
    std::string expected;  // empty: seals
  };
  const std::string limits = "attachment chunk metadata is outside the supported limits";
  // 8'388'608 is 8 MiB and 536'870'912 is 64 times that, so a file at the limit fits in 64 full
  // chunks, the last with index 63. That row seals a single byte, which shows that a chunk's size
  // is not weighed against the file's here; the sum is checked when the plan is made. The last row
  // breaks the sizes and the index too, yet the name's error wins.
  const std::vector<Case> cases = {
      {"8 MiB chunk", 8'388'608, 20'000'000, 0, 3, "a", ""},
      {"512 MiB file, last chunk", 1, 536'870'912, 63, 64, "a", ""},
      {"chunk one byte over", 8'388'609, 20'000'000, 0, 3, "a", limits},
      {"empty chunk", 0, 10, 0, 1, "a", limits},
      {"empty file", 1, 0, 0, 1, "a", limits},
      {"file one byte over 512 MiB", 1, 536'870'913, 0, 1, "a", limits},
      {"index 3 of 3", 1, 10, 3, 3, "a", limits},
      {"count 0", 1, 10, 0, 0, "a", limits},
      {"name checked first", 0, 0, 3, 3, "/", "invalid attachment file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeededRandom random(2);
    const Bytes chunk(c.chunk_size, 1);
    const auto sealed = encrypt_attachment_chunk(chunk, kConversation, kEvent, c.file_name, "a/b",
                                                 c.file_size, c.index, c.count, random);
    if (c.expected.empty()) {
      ASSERT_TRUE(sealed.has_value()) << sealed.error().to_string();
      EXPECT_EQ(sealed->ciphertext.size(), c.chunk_size + 16);
    } else {
      ASSERT_FALSE(sealed.has_value());
      EXPECT_EQ(sealed.error().to_string(), c.expected);
    }
  }
}

// A file of three chunks as the sender streams it: sealed and recorded one chunk at a time.
struct ChunkedFile {
  Bytes plaintext;
  // Entry i belongs to chunks[i]; the two lists are filled together and must stay in step.
  std::vector<Bytes> ciphertexts;
  std::vector<wire::AttachmentChunkContent> chunks;
};

ChunkedFile three_chunk_file() {
  ChunkedFile file;
  file.plaintext = pattern(700, 8);
  // The sizes add up to the 700 bytes of plaintext, with a shorter last chunk.
  const std::size_t sizes[] = {300, 300, 100};
  std::size_t offset = 0;
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto piece = std::span(file.plaintext).subspan(offset, sizes[i]);
    offset += sizes[i];
    // Each chunk has its own seed and so its own key and nonce; those of the middle chunk can be
    // drawn again from kChunksSeed + 1.
    auto sealed = seal_chunk(piece, file.plaintext.size(), i, 3, kChunksSeed + i).value();
    // Copied before the record is made, because chunk_content_from_sealed empties the ciphertext
    // it is given.
    file.ciphertexts.push_back(sealed.ciphertext);
    Uuid blob = kBlob;
    // Overwrites the last byte of the id with the index, so that the three chunks name different
    // blobs.
    blob.bytes[15] = static_cast<std::uint8_t>(i);
    file.chunks.push_back(chunk_content_from_sealed(std::move(sealed), blob));
  }
  return file;
}

// The defaults describe the file of three_chunk_file, so a caller states only what it changes. The
// list is taken by value and moved on, which leaves the caller's records whole unless it moves
// them in.
Result<wire::AttachmentContent> plan(std::vector<wire::AttachmentChunkContent> chunks,
                                     std::uint64_t file_size = 700,
                                     std::string_view file_name = "Video.MP4",
                                     std::string_view mime = " VIDEO/mp4 ") {
  return plan_chunked_attachment(kConversation, kEvent, file_name, mime, file_size,
                                 std::move(chunks), std::nullopt);
}

TEST(PlanChunkedAttachment, ListsTheChunksAndOpensChunkByChunk) {
  const ChunkedFile file = three_chunk_file();
  const wire::AttachmentThumbnail thumbnail{"image/webp", "UklGRg"};
  // Hands over a copy of the records, since file.chunks is compared with the result further down.
  auto planned = plan_chunked_attachment(kConversation, kEvent, "Video.MP4", "video/MP4", 700,
                                         std::vector(file.chunks), thumbnail);
  ASSERT_TRUE(planned.has_value()) << planned.error().to_string();

  wire::AttachmentContent expected;
  expected.version = 1;
  // The attachment as a whole has no blob: its bytes lie in the blobs that the chunks name.
  expected.blob_id = Uuid{};
  expected.conversation_id = kConversation;
  expected.client_event_id = kEvent;
  expected.file_name = "Video.MP4";
  expected.mime = "video/mp4";
  expected.plaintext_size = 700;
  // The sum over the chunks, 748, which exceeds the 700 plaintext bytes by one 16-byte tag for
  // each of the three.
  expected.ciphertext_size = 316 + 316 + 116;
  expected.thumbnail = thumbnail;
  expected.chunks = file.chunks;
  EXPECT_EQ(*planned, expected);
  EXPECT_TRUE(planned->blob_id.is_nil());
  // The digest, key and nonce stay empty at this level because each chunk record carries its own.
  EXPECT_TRUE(planned->ciphertext_sha256.empty() && planned->key.empty() && planned->nonce.empty());

  Bytes joined;
  // Each chunk opens with nothing but the plan, its record and its own ciphertext; joined in list
  // order, the pieces must give back the file.
  for (std::size_t i = 0; i < file.chunks.size(); ++i) {
    const auto piece = decrypt_attachment_chunk(*planned, planned->chunks[i], file.ciphertexts[i],
                                                kConversation, kEvent);
    ASSERT_TRUE(piece.has_value()) << piece.error().to_string();
    joined.insert(joined.end(), piece->begin(), piece->end());
  }
  EXPECT_EQ(joined, file.plaintext);
}

TEST(PlanChunkedAttachment, RefusesBrokenPlans) {
  using Chunks = std::vector<wire::AttachmentChunkContent>;
  // Adding any size above zero to this wraps round: 300 + kMax would come out as 299, so the sum
  // has to be guarded rather than just compared with the file size.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string name;
    std::function<void(Chunks&, std::uint64_t& file_size, std::string& file_name)> change;
    std::string expected;
  };
  const std::string order = "attachment chunk order is invalid";
  // The rows fix the order of the checks: the name, then the limits on the list and the file, then
  // the chunks in turn, then the total. A chunk's index must be its place in the list and its
  // count the list's length, so dropping one leaves two that still say 3. Taking one byte off the
  // last chunk gives 300 + 300 + 99 = 699 against 700.
  const std::vector<Case> cases = {
      {"listed 0, 2, 1", [](Chunks& c, std::uint64_t&, std::string&) { std::swap(c[1], c[2]); },
       order},
      {"all say count 4",
       [](Chunks& c, std::uint64_t&, std::string&) {
         for (auto& chunk : c) chunk.count = 4;
       },
       order},
      {"a chunk missing", [](Chunks& c, std::uint64_t&, std::string&) { c.pop_back(); }, order},
      {"empty list", [](Chunks& c, std::uint64_t&, std::string&) { c.clear(); },
       "chunked attachment is outside the supported limits"},
      {"file size 0", [](Chunks&, std::uint64_t& size, std::string&) { size = 0; },
       "chunked attachment is outside the supported limits"},
      {"file over 512 MiB", [](Chunks&, std::uint64_t& size, std::string&) { size = 536'870'913; },
       "chunked attachment is outside the supported limits"},
      {"name before limits",
       [](Chunks& c, std::uint64_t&, std::string& name) {
         c.clear();
         name = ".";
       },
       "invalid attachment file name"},
      {"sizes short of the file",
       [](Chunks& c, std::uint64_t&, std::string&) { --c[2].plaintext_size; },
       "attachment chunk sizes do not match the file size"},
      {"sizes beyond the file", [](Chunks&, std::uint64_t& size, std::string&) { size = 699; },
       "attachment chunk sizes do not match the file size"},
      {"plaintext sizes overflow",
       [](Chunks& c, std::uint64_t&, std::string&) { c[1].plaintext_size = kMax; },
       "attachment size overflow"},
      {"order tested before the addition",
       [](Chunks& c, std::uint64_t&, std::string&) {
         // Adding the second chunk would overflow, but its index is wrong as well; the order error
         // shows that a chunk's place is tested before its size is added.
         c[0].plaintext_size = kMax;
         c[1].plaintext_size = kMax;
         c[1].index = 5;
       },
       order},
      {"ciphertext sizes overflow",
       [](Chunks& c, std::uint64_t&, std::string&) { c[2].ciphertext_size = kMax; },
       "attachment size overflow"},
  };
  const ChunkedFile file = three_chunk_file();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case alters its own copy, so no change reaches the next one.
    Chunks chunks = file.chunks;
    std::uint64_t file_size = 700;
    std::string file_name = "Video.MP4";
    c.change(chunks, file_size, file_name);
    const auto planned = plan(std::move(chunks), file_size, file_name);
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error().to_string(), c.expected);
  }
}

TEST(DecryptAttachmentChunk, ChecksBindingBeforeKeysAndRefusesEveryTamperedInput) {
  // Holds everything decrypt_attachment_chunk is given, so a case can alter one argument and leave
  // the others valid.
  struct Input {
    wire::AttachmentContent file;
    wire::AttachmentChunkContent chunk;
    Bytes ciphertext;
    Uuid conversation = kConversation;
    Uuid event = kEvent;
    // Makes the record agree with an altered ciphertext again. Without it the size or digest check
    // would refuse first with the binding error, and the authentication tag would never be put to
    // the test.
    void redeclare() {
      chunk.ciphertext_size = ciphertext.size();
      chunk.ciphertext_sha256 = reference_sha256_hex(ciphertext);
    }
  };
  const std::string binding = "attachment chunk metadata binding mismatch";
  const std::string authentication = "attachment chunk authentication failed";
  // The cases use the middle chunk, which three_chunk_file sealed with this seed.
  const DrawnKeys drawn = replay_key_and_nonce(kChunksSeed + 1);
  struct Case {
    std::string name;
    std::function<void(Input&)> change;
    std::string expected_outer;  // empty: opens
  };
  // The checks run in stages: name and type, then the binding, the key, the nonce, authentication
  // and last the plaintext size. A changed index, count, name or file size that stays within the
  // limits passes the binding and fails only at authentication, since the associated data is
  // rebuilt from these values. A declared chunk size of 299 fails there too, not earlier, although
  // the ciphertext still holds 316 bytes.
  const std::vector<Case> cases = {
      {"untouched", [](Input&) {}, ""},
      {"type in other case", [](Input& in) { in.file.mime = "Video/Mp4 "; }, ""},
      {"name refused first",
       [](Input& in) {
         in.file.file_name = "";
         // The event is wrong as well, which would give the binding error if the name were not
         // checked first.
         in.event = kOtherId;
       },
       "invalid attachment file name"},
      {"type refused", [](Input& in) { in.file.mime = "mp4"; }, "invalid attachment MIME type"},
      {"version 0", [](Input& in) { in.file.version = 0; }, binding},
      {"other conversation", [](Input& in) { in.conversation = kOtherId; }, binding},
      {"other event, before the bad key",
       [](Input& in) {
         in.event = kOtherId;
         // Not a usable key, yet the binding error is expected: the ids are compared before the
         // key is decoded.
         in.chunk.key = "=";
       },
       binding},
      {"file size 0", [](Input& in) { in.file.plaintext_size = 0; }, binding},
      {"file over 512 MiB", [](Input& in) { in.file.plaintext_size = 536'870'913; }, binding},
      {"count 0", [](Input& in) { in.chunk.count = 0; }, binding},
      {"index at count", [](Input& in) { in.chunk.index = 3; }, binding},
      {"chunk size 0", [](Input& in) { in.chunk.plaintext_size = 0; }, binding},
      {"chunk over 8 MiB", [](Input& in) { in.chunk.plaintext_size = 8'388'609; }, binding},
      {"truncated ciphertext", [](Input& in) { in.ciphertext.pop_back(); }, binding},
      {"oversized ciphertext", [](Input& in) { in.ciphertext.push_back(7); }, binding},
      {"flipped bit with the old digest", [](Input& in) { in.ciphertext[0] ^= 4; }, binding},
      {"padded key", [](Input& in) { in.chunk.key += "="; }, "decode attachment chunk key"},
      {"16-byte key", [](Input& in) { in.chunk.key = reference_base64(pattern(16)); },
       "attachment chunk key must contain exactly 32 bytes"},
      {"padded nonce", [](Input& in) { in.chunk.nonce += "="; }, "decode attachment chunk nonce"},
      {"32-byte nonce", [](Input& in) { in.chunk.nonce = reference_base64(pattern(32)); },
       "attachment chunk nonce must contain exactly 24 bytes"},
      {"other index", [](Input& in) { in.chunk.index = 2; }, authentication},
      {"other count", [](Input& in) { in.chunk.count = 4; }, authentication},
      {"other file size", [](Input& in) { in.file.plaintext_size = 701; }, authentication},
      {"other name", [](Input& in) { in.file.file_name = "video.mp4"; }, authentication},
      {"other chunk size", [](Input& in) { in.chunk.plaintext_size = 299; }, authentication},
      {"flipped bit, redeclared",
       [](Input& in) {
         in.ciphertext[100] ^= 1;
         in.redeclare();
       },
       authentication},
      {"truncated to the tag, redeclared",
       [](Input& in) {
         // Leaves room for a tag and no content; size and digest are redeclared to match, so only
         // authentication can refuse it.
         in.ciphertext.resize(16);
         in.redeclare();
       },
       authentication},
      {"sealed over a false chunk size",
       [&drawn](Input& in) {
         // The seal is made over associated data that also says 301, so authentication succeeds.
         // Only the final comparison of the 300 opened bytes with the declared 301 can catch it.
         in.chunk.plaintext_size = 301;
         in.ciphertext =
             reference_seal(pattern(300, 9), chunk_aad(700, 301, 1, 3), drawn.key, drawn.nonce);
         in.redeclare();
       },
       "attachment chunk plaintext size mismatch"},
  };
  const ChunkedFile file = three_chunk_file();
  const auto planned = plan(file.chunks).value();
  // The middle chunk covers bytes 300 to 599 of the file.
  const auto expected_plaintext = std::span(file.plaintext).subspan(300, 300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case from the valid plan, record and ciphertext of chunk 1.
    Input in{planned, planned.chunks[1], file.ciphertexts[1]};
    c.change(in);
    expect_opened(
        decrypt_attachment_chunk(in.file, in.chunk, in.ciphertext, in.conversation, in.event),
        c.expected_outer, Bytes(expected_plaintext.begin(), expected_plaintext.end()));
  }
}

}  // namespace
}  // namespace zb::crypto::testing
