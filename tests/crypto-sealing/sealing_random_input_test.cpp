// Mutations of valid sealed inputs fed to the opening operations: every input must open to the
// original or give an error value, never crash or read past the input (the sanitizer build
// checks the latter). ZB_FUZZ_ITERATIONS raises the number of inputs for the soak run.

#include <gtest/gtest.h>

#include <random>

#include "sealing_test_support.hpp"
#include "support/random_input.hpp"
#include "zb/crypto/sealing/attachment.hpp"
#include "zb/crypto/sealing/call_frame.hpp"

namespace zb::crypto::testing {
namespace {

// Builds valid sealed frames, records and chunks, alters them at random and feeds them to the
// opening functions. A changed call frame must fail, whereas a changed attachment may still open,
// but only to the bytes that were sealed. The generators have fixed seeds, so a failure repeats
// with the same number of iterations. The attachment tests run a quarter of the count.
constexpr std::size_t kIterations = 100'000;

TEST(SealingRandomInput, MutatedCallFramesOpenOnlyWhenUnchanged) {
  const wire::CallOfferContent offer{1, kOtherId, kConversation, reference_base64(pattern(32)),
                                     0, 60'000};
  const Bytes frame = pattern(64, 1);
  const Bytes sealed = encrypt_call_frame(offer, kEvent, 42, frame).value();
  std::mt19937_64 rng(0xca11);
  for (std::size_t i = 0; i < test::iterations(kIterations); ++i) {
    const Bytes input = test::mutate(sealed, rng, test::kAnyByte, 3);
    const auto opened = decrypt_call_frame(offer, kEvent, input);
    // Compared by content, so an input that comes out of the mutation unchanged is still expected
    // to open.
    if (input == sealed) {
      ASSERT_TRUE(opened.has_value());
    } else {
      ASSERT_FALSE(opened.has_value()) << "a changed frame opened";
    }
  }
}

TEST(SealingRandomInput, MutatedAttachmentRecordsAndBlobsNeverOpenToOtherBytes) {
  const Bytes plaintext = pattern(200, 2);
  SeededRandom random(9);
  auto sealed = encrypt_attachment(plaintext, kConversation, kEvent, "a.bin",
                                   "application/octet-stream", random)
                    .value();
  // Copied before the move below empties it.
  const Bytes ciphertext = sealed.ciphertext;
  const std::string record =
      wire::write_attachment_content(attachment_content_from_sealed(std::move(sealed), kBlob, {}));

  std::mt19937_64 rng(0xa77);
  std::size_t read = 0;
  for (std::size_t i = 0; i < test::iterations(kIterations) / 4; ++i) {
    // Record and blob are each changed about half the time, independently, so some rounds alter
    // one, some both and some neither.
    const std::string text =
        rng() % 2 == 0 ? test::mutate(record, rng, test::kJsonSignificant) : record;
    const Bytes blob = rng() % 2 == 0 ? test::mutate(ciphertext, rng, test::kAnyByte) : ciphertext;
    const auto content = wire::read_attachment_content(text);
    // A record that no longer parses has been refused already and has nothing to open.
    if (!content) continue;
    ++read;
    const auto opened = decrypt_attachment(*content, blob, kConversation, kEvent);
    // Success can't be ruled out for a changed record, since fields such as the blob id don't take
    // part in the opening. The plaintext is what must not change.
    if (opened) {
      ASSERT_EQ(*opened, plaintext) << "only the sealed bytes may come out";
    } else {
      ASSERT_FALSE(opened.error().to_string().empty());
    }
  }
  // Fails if no record was ever parsed, since the loop would then have checked nothing.
  EXPECT_GT(read, 0u);
}

TEST(SealingRandomInput, MutatedChunkPlansAreRefusedOrConsistent) {
  const Bytes plaintext = pattern(90, 3);
  std::vector<wire::AttachmentChunkContent> chunks;
  std::vector<Bytes> blobs;
  for (std::uint32_t index = 0; index < 3; ++index) {
    // A seed for each index gives every chunk its own key and nonce. The chunks cover bytes 0 to
    // 29, 30 to 59 and 60 to 89.
    SeededRandom random(index);
    auto sealed =
        encrypt_attachment_chunk(std::span(plaintext).subspan(index * 30, 30), kConversation,
                                 kEvent, "b.bin", "x/y", 90, index, 3, random)
            .value();
    blobs.push_back(sealed.ciphertext);
    chunks.push_back(chunk_content_from_sealed(std::move(sealed), kBlob));
  }
  const std::string record = wire::write_attachment_content(
      plan_chunked_attachment(kConversation, kEvent, "b.bin", "x/y", 90, std::move(chunks), {})
          .value());

  std::mt19937_64 rng(0xc4a);
  for (std::size_t i = 0; i < test::iterations(kIterations) / 4; ++i) {
    const std::string text = test::mutate(record, rng, test::kJsonSignificant);
    auto content = wire::read_attachment_content(text);
    if (!content) continue;
    // A plan that survives planning again must still add up; each of its chunks opens only to
    // the bytes that were sealed at that place.
    auto replanned = plan_chunked_attachment(
        content->conversation_id, content->client_event_id, content->file_name, content->mime,
        content->plaintext_size, std::vector(content->chunks), std::nullopt);
    // A refusal is fine here; a plan that is accepted must have chunk sizes that sum to its total.
    if (replanned) {
      std::uint64_t total = 0;
      for (const auto& chunk : replanned->chunks) total += chunk.plaintext_size;
      ASSERT_EQ(total, replanned->plaintext_size);
    }
    // A mutation may change the number of chunks, while only three blobs exist, so both bounds are
    // needed.
    for (std::size_t c = 0; c < content->chunks.size() && c < 3; ++c) {
      const auto opened =
          decrypt_attachment_chunk(*content, content->chunks[c], blobs[c], kConversation, kEvent);
      if (opened) {
        // The expected bytes depend on the position: chunk 1 may only open to bytes 30 to 59, even
        // if the record was rearranged.
        const auto expected = std::span(plaintext).subspan(c * 30, 30);
        ASSERT_EQ(*opened, Bytes(expected.begin(), expected.end()));
      }
    }
  }
}

}  // namespace
}  // namespace zb::crypto::testing
