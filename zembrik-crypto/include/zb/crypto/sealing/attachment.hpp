#pragma once

// Sealing of files sent in a conversation. A file of up to 24 MiB is sealed whole as one blob;
// a larger one, up to 512 MiB, is sealed chunk by chunk (each chunk at most 8 MiB and its own
// blob), and one plan record lists the chunks in order. The records travel inside end-to-end
// encrypted messages; the blobs are the bare ciphertexts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zb/base/base64.hpp"
#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/base/uuid.hpp"
#include "zb/crypto/sealing/seal_rules.hpp"
#include "zb/wire/records/attachment.hpp"

namespace zb::crypto {

inline constexpr std::uint64_t kMaxWholeAttachmentSize = 25'165'824;     // 24 MiB
inline constexpr std::uint64_t kMaxAttachmentChunkSize = 8'388'608;      // 8 MiB
inline constexpr std::uint64_t kMaxChunkedAttachmentSize = 536'870'912;  // 512 MiB
inline constexpr std::size_t kMaxAttachmentThumbnailSize = 98'304;       // 96 KiB

// A whole file sealed and ready for upload; the name and type are the normalised forms.
struct SealedAttachment {
  Bytes ciphertext;
  std::string file_name;
  std::string mime;
  std::string ciphertext_sha256;
  Uuid conversation_id;
  Uuid client_event_id;
  std::uint64_t plaintext_size = 0;
  ContentKey key;
  ContentNonce nonce{};
};

// One chunk of a large file sealed and ready for upload.
struct SealedAttachmentChunk {
  Bytes ciphertext;
  std::string ciphertext_sha256;
  std::uint64_t plaintext_size = 0;
  ContentKey key;
  ContentNonce nonce{};
  std::uint32_t index = 0;
  std::uint32_t count = 0;
};

// Surrounding Unicode white space removed; then 1..=255 bytes, not "." or "..", no "/" or "\",
// no control character. Fails with "invalid attachment file name".
Result<std::string> validate_attachment_file_name(std::string_view name);
// Surrounding Unicode white space removed and ASCII letters lower-cased; then 1..=127 bytes
// holding a "/" and no control, blank or other white space. Fails with
// "invalid attachment MIME type".
Result<std::string> normalize_attachment_mime(std::string_view mime);
// Empty data means no thumbnail. Otherwise at most 96 KiB of a JPEG, PNG or WebP image (by its
// declared type; the bytes are not inspected), carried as base64 text.
Result<std::optional<wire::AttachmentThumbnail>> validate_attachment_thumbnail(
    std::string_view mime, std::span<const std::uint8_t> data);

// Seals a whole file of 1..=24 MiB under a fresh key and nonce from `random`.
Result<SealedAttachment> encrypt_attachment(std::span<const std::uint8_t> plaintext,
                                            const Uuid& conversation_id,
                                            const Uuid& client_event_id, std::string_view file_name,
                                            std::string_view mime, RandomSource& random);
// The record of an uploaded whole file; the sealed ciphertext is released.
wire::AttachmentContent attachment_content_from_sealed(
    SealedAttachment&& sealed, const Uuid& blob_id,
    std::optional<wire::AttachmentThumbnail>&& thumbnail);
// Checks that the record belongs to the expected event and matches the downloaded ciphertext,
// then opens it.
Result<Bytes> decrypt_attachment(const wire::AttachmentContent& content,
                                 std::span<const std::uint8_t> ciphertext,
                                 const Uuid& expected_conversation_id,
                                 const Uuid& expected_client_event_id);

// Seals chunk `index` of `count` of a file of `file_size` bytes.
Result<SealedAttachmentChunk> encrypt_attachment_chunk(
    std::span<const std::uint8_t> chunk, const Uuid& conversation_id, const Uuid& client_event_id,
    std::string_view file_name, std::string_view mime, std::uint64_t file_size, std::uint32_t index,
    std::uint32_t count, RandomSource& random);
// The record of an uploaded chunk; the sealed ciphertext is released.
wire::AttachmentChunkContent chunk_content_from_sealed(SealedAttachmentChunk&& sealed,
                                                       const Uuid& blob_id);
// The record of a chunked file from its chunk records in index order; checks the order and
// that the chunk sizes add up to `file_size`.
Result<wire::AttachmentContent> plan_chunked_attachment(
    const Uuid& conversation_id, const Uuid& client_event_id, std::string_view file_name,
    std::string_view mime, std::uint64_t file_size,
    std::vector<wire::AttachmentChunkContent>&& chunks,
    std::optional<wire::AttachmentThumbnail>&& thumbnail);
// Checks one downloaded chunk against its file's and its own record, then opens it. The caller
// joins the chunks in index order.
Result<Bytes> decrypt_attachment_chunk(const wire::AttachmentContent& file,
                                       const wire::AttachmentChunkContent& chunk,
                                       std::span<const std::uint8_t> ciphertext,
                                       const Uuid& expected_conversation_id,
                                       const Uuid& expected_client_event_id);

}  // namespace zb::crypto
