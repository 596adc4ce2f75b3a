// Chunked attachments: files of up to 512 MiB sealed as chunks of at most 8 MiB, each its own
// blob, and the plan record that lists them.

#include <fmt/format.h>

#include <limits>

#include "attachment_support.hpp"
#include "content_seal.hpp"
#include "zb/base/json_escape.hpp"
#include "zb/crypto/sealing/attachment.hpp"

namespace zb::crypto {
namespace {

// The numbers that tie a chunk to its place in the file. `chunk_size` is the length of this very
// chunk, not a common size: for a 20 MiB file cut at 8 MiB, the last chunk has {20971520, 4194304,
// 2, 3}.
struct ChunkPlace {
  std::uint64_t file_size = 0;
  std::uint64_t chunk_size = 0;
  std::uint32_t index = 0;
  std::uint32_t count = 0;
};

// [1,"attachment-chunk",conversation,event,name,mime,file size,chunk size,index,count]
std::string chunk_aad(const Uuid& conversation_id, const Uuid& client_event_id,
                      const sealing::AttachmentNames& names, const ChunkPlace& place) {
  // The tag in second place keeps this array distinct from the one of a whole attachment. With
  // index and count included, a chunk presented at another position fails authentication. The
  // order of the fields must stay as it is, or sealed chunks no longer open.
  return fmt::format("[1,\"attachment-chunk\",\"{}\",\"{}\",{},{},{},{},{},{}]",
                     conversation_id.to_string(), client_event_id.to_string(),
                     json_string(names.file_name), json_string(names.mime),
                     place.file_size, place.chunk_size, place.index, place.count);
}

bool chunked_file_size_ok(std::uint64_t size) {
  return size >= 1 && size <= kMaxChunkedAttachmentSize;
}
bool chunk_size_ok(std::uint64_t size) {
  return size >= 1 && size <= kMaxAttachmentChunkSize;
}

// Compares with the room left before adding, because unsigned addition would wrap silently. With
// `total` 5 below the maximum, 5 is added and 6 is refused; on refusal `total` keeps its value.
bool checked_add(std::uint64_t& total, std::uint64_t value) {
  if (value > std::numeric_limits<std::uint64_t>::max() - total) return false;
  total += value;
  return true;
}

}  // namespace

// Seals one chunk under a key and nonce of its own. The caller cuts the file and must pass the
// same names, file size and count for each chunk, since they are part of the associated data and
// are later taken from the single file record.
Result<SealedAttachmentChunk> encrypt_attachment_chunk(
    std::span<const std::uint8_t> chunk, const Uuid& conversation_id, const Uuid& client_event_id,
    std::string_view file_name, std::string_view mime, std::uint64_t file_size, std::uint32_t index,
    std::uint32_t count, RandomSource& random) {
  auto names = sealing::normalise_attachment_names(file_name, mime);
  if (!names) return std::unexpected(std::move(names.error()));
  // `index >= count` also refuses a count of zero, as no unsigned index is below it. Of three
  // chunks, index 2 passes and index 3 does not.
  if (!chunk_size_ok(chunk.size()) || !chunked_file_size_ok(file_size) || index >= count) {
    return fail("attachment chunk metadata is outside the supported limits");
  }
  // The braces fill ChunkPlace by position, so reordering its members would silently swap the
  // authenticated numbers.
  const std::string aad =
      chunk_aad(conversation_id, client_event_id, *names, {file_size, chunk.size(), index, count});
  auto sealed = sealing::seal_fresh(chunk, aad, random, "encrypt attachment chunk");
  if (!sealed) return std::unexpected(std::move(sealed.error()));

  SealedAttachmentChunk out;
  out.ciphertext = std::move(sealed->ciphertext);
  out.ciphertext_sha256 = std::move(sealed->ciphertext_sha256);
  out.plaintext_size = chunk.size();
  out.key = sealed->key;
  out.nonce = sealed->nonce;
  out.index = index;
  out.count = count;
  return out;
}

// Makes the list entry for a chunk that has been stored under `blob_id`. Index and count travel
// with it so that plan_chunked_attachment can check the order of the list. The ciphertext itself
// is dropped, so it must have been taken before.
wire::AttachmentChunkContent chunk_content_from_sealed(SealedAttachmentChunk&& sealed,
                                                       const Uuid& blob_id) {
  const SealedAttachmentChunk consumed = std::move(sealed);
  wire::AttachmentChunkContent content;
  content.index = consumed.index;
  content.count = consumed.count;
  content.blob_id = blob_id;
  content.plaintext_size = consumed.plaintext_size;
  content.ciphertext_size = consumed.ciphertext.size();
  content.ciphertext_sha256 = consumed.ciphertext_sha256;
  content.key = sealing::key_text(consumed.key);
  content.nonce = sealing::nonce_text(consumed.nonce);
  return content;
}

// Builds the file record from chunks that are already sealed; nothing is encrypted here. The names
// must normalise to those the chunks were sealed with, because decrypt_attachment_chunk rebuilds
// the associated data from this record.
Result<wire::AttachmentContent> plan_chunked_attachment(
    const Uuid& conversation_id, const Uuid& client_event_id, std::string_view file_name,
    std::string_view mime, std::uint64_t file_size,
    std::vector<wire::AttachmentChunkContent>&& chunks,
    std::optional<wire::AttachmentThumbnail>&& thumbnail) {
  // Taken over at once, so that every failure below releases them.
  std::vector<wire::AttachmentChunkContent> list = std::move(chunks);
  std::optional<wire::AttachmentThumbnail> preview = std::move(thumbnail);

  auto names = sealing::normalise_attachment_names(file_name, mime);
  if (!names) return std::unexpected(std::move(names.error()));
  // Index and count are 32-bit in each chunk, so a longer list could not be numbered.
  if (!chunked_file_size_ok(file_size) || list.empty() ||
      list.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail("chunked attachment is outside the supported limits");
  }
  std::uint64_t plaintext_total = 0;
  std::uint64_t ciphertext_total = 0;
  for (std::size_t position = 0; position < list.size(); ++position) {
    const auto& chunk = list[position];
    // Requiring each index to equal its position and each count to equal the length rules out
    // gaps, duplicates and reordering at once. Indices 0, 2, 1 fail at position 1; a list of two
    // whose chunks say three fails at position 0.
    if (chunk.index != position || chunk.count != list.size()) {
      return fail("attachment chunk order is invalid");
    }
    // The sizes come from the entries and are not bounded one by one here, so the sums are guarded
    // against wrapping round to a matching total.
    if (!checked_add(plaintext_total, chunk.plaintext_size) ||
        !checked_add(ciphertext_total, chunk.ciphertext_size)) {
      return fail("attachment size overflow");
    }
  }
  // Chunks of 8, 8 and 4 MiB are accepted for a file of exactly 20 MiB and no other size.
  if (plaintext_total != file_size)
    return fail("attachment chunk sizes do not match the file size");

  wire::AttachmentContent content;
  content.version = 1;
  // No single blob holds the file, so the id stays at its default, as do the file-level key, nonce
  // and digest; each chunk entry carries its own.
  content.blob_id = Uuid{};
  content.conversation_id = conversation_id;
  content.client_event_id = client_event_id;
  content.file_name = std::move(names->file_name);
  content.mime = std::move(names->mime);
  content.plaintext_size = file_size;
  // The sum over all chunks, not the size of one stored blob.
  content.ciphertext_size = ciphertext_total;
  content.thumbnail = std::move(preview);
  content.chunks = std::move(list);
  return content;
}

// Opens one chunk independently of the others, so chunks can be opened in any order. The ids,
// names and file size come from `file`, the place, key and digest from `chunk`.
Result<Bytes> decrypt_attachment_chunk(const wire::AttachmentContent& file,
                                       const wire::AttachmentChunkContent& chunk,
                                       std::span<const std::uint8_t> ciphertext,
                                       const Uuid& expected_conversation_id,
                                       const Uuid& expected_client_event_id) {
  auto names = sealing::normalise_attachment_names(file.file_name, file.mime);
  if (!names) return std::unexpected(std::move(names.error()));
  // Everything cheap is compared before the ciphertext is hashed. The index and size limits are
  // those applied when sealing, so a record that encrypt_attachment_chunk could not have produced
  // stops here.
  const bool bound =
      file.version == 1 && file.conversation_id == expected_conversation_id &&
      file.client_event_id == expected_client_event_id &&
      chunked_file_size_ok(file.plaintext_size) && chunk.count != 0 && chunk.index < chunk.count &&
      chunk_size_ok(chunk.plaintext_size) &&
      sealing::ciphertext_matches(ciphertext, chunk.ciphertext_size, chunk.ciphertext_sha256);
  if (!bound) return fail("attachment chunk metadata binding mismatch");

  auto key = decode_fixed_bytes("attachment chunk key", chunk.key, kContentKeySize);
  if (!key) return std::unexpected(std::move(key.error()));
  auto nonce = decode_fixed_bytes("attachment chunk nonce", chunk.nonce, kContentNonceSize);
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  // Uses the sizes and place as the records state them; if one was altered after sealing, opening
  // fails even though the digest matched.
  const std::string aad =
      chunk_aad(file.conversation_id, file.client_event_id, *names,
                {file.plaintext_size, chunk.plaintext_size, chunk.index, chunk.count});
  return sealing::open_exact(ciphertext, aad, *key, *nonce, chunk.plaintext_size,
                             "attachment chunk authentication failed",
                             "attachment chunk plaintext size mismatch");
}

}  // namespace zb::crypto
