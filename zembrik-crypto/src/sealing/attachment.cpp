// Whole-file attachments: one blob of at most 24 MiB.

#include "zb/crypto/sealing/attachment.hpp"

#include <fmt/format.h>

#include "attachment_support.hpp"
#include "content_seal.hpp"
#include "zb/base/json_escape.hpp"

namespace zb::crypto {
namespace {

// [1,conversation,event,name,mime,plaintext size]
std::string attachment_aad(const Uuid& conversation_id, const Uuid& client_event_id,
                           const sealing::AttachmentNames& names, std::uint64_t plaintext_size) {
  // The ids are quoted in the format string, while the names arrive from json_string already
  // quoted and escaped. Sealing and opening must produce the same bytes here, so a changed field
  // order, separator or escape makes existing attachments fail authentication.
  return fmt::format("[1,\"{}\",\"{}\",{},{},{}]", conversation_id.to_string(),
                     client_event_id.to_string(), json_string(names.file_name),
                     json_string(names.mime), plaintext_size);
}

}  // namespace

// Checks the size, normalises the names and seals under a key and nonce drawn for this call alone.
// The result carries everything attachment_content_from_sealed needs for the record, apart from
// the blob id and the thumbnail.
Result<SealedAttachment> encrypt_attachment(std::span<const std::uint8_t> plaintext,
                                            const Uuid& conversation_id,
                                            const Uuid& client_event_id, std::string_view file_name,
                                            std::string_view mime, RandomSource& random) {
  // The message spells the limit out as a number (24 * 1024 * 1024 = 25165824), so it has to
  // change together with the constant.
  if (plaintext.empty() || plaintext.size() > kMaxWholeAttachmentSize) {
    return fail("attachment must contain 1..=25165824 bytes");
  }
  auto names = sealing::normalise_attachment_names(file_name, mime);
  if (!names) return std::unexpected(std::move(names.error()));
  // Built from the normalised names rather than the arguments: " a.txt " is authenticated as
  // "a.txt", which is also the name that the result carries.
  const std::string aad =
      attachment_aad(conversation_id, client_event_id, *names, plaintext.size());
  auto sealed = sealing::seal_fresh(plaintext, aad, random, "encrypt attachment");
  if (!sealed) return std::unexpected(std::move(sealed.error()));

  SealedAttachment out;
  out.ciphertext = std::move(sealed->ciphertext);
  out.file_name = std::move(names->file_name);
  out.mime = std::move(names->mime);
  out.ciphertext_sha256 = std::move(sealed->ciphertext_sha256);
  out.conversation_id = conversation_id;
  out.client_event_id = client_event_id;
  out.plaintext_size = plaintext.size();
  out.key = sealed->key;
  out.nonce = sealed->nonce;
  return out;
}

// Turns a sealed attachment into its message record. Only the size and digest of the ciphertext go
// into the record, so the caller must have taken the ciphertext itself before calling this.
wire::AttachmentContent attachment_content_from_sealed(
    SealedAttachment&& sealed, const Uuid& blob_id,
    std::optional<wire::AttachmentThumbnail>&& thumbnail) {
  // Taking the value into a local ends its lifetime with this call instead of with the caller's
  // object. The local is const, so the fields below are copied out of it.
  const SealedAttachment consumed = std::move(sealed);
  wire::AttachmentContent content;
  content.version = 1;
  content.blob_id = blob_id;
  content.conversation_id = consumed.conversation_id;
  content.client_event_id = consumed.client_event_id;
  content.file_name = consumed.file_name;
  content.mime = consumed.mime;
  content.plaintext_size = consumed.plaintext_size;
  content.ciphertext_size = consumed.ciphertext.size();
  content.ciphertext_sha256 = consumed.ciphertext_sha256;
  content.key = sealing::key_text(consumed.key);
  content.nonce = sealing::nonce_text(consumed.nonce);
  content.thumbnail = std::move(thumbnail);
  return content;
}

Result<Bytes> decrypt_attachment(const wire::AttachmentContent& content,
                                 std::span<const std::uint8_t> ciphertext,
                                 const Uuid& expected_conversation_id,
                                 const Uuid& expected_client_event_id) {
  // Normalising again gives the same associated data as sealing did, and refuses a record with
  // unacceptable names before the ciphertext is hashed.
  auto names = sealing::normalise_attachment_names(content.file_name, content.mime);
  if (!names) return std::unexpected(std::move(names.error()));
  // The comparisons stop at the first that fails, so the digest over the whole ciphertext, the
  // costly part, comes last. The expected ids come from the caller, which ties the record to the
  // event it arrived in.
  const bool bound =
      content.version == 1 && content.conversation_id == expected_conversation_id &&
      content.client_event_id == expected_client_event_id && content.plaintext_size >= 1 &&
      content.plaintext_size <= kMaxWholeAttachmentSize &&
      sealing::ciphertext_matches(ciphertext, content.ciphertext_size, content.ciphertext_sha256);
  if (!bound) return fail("attachment metadata binding mismatch");

  auto key = decode_fixed_bytes("attachment key", content.key, kContentKeySize);
  if (!key) return std::unexpected(std::move(key.error()));
  auto nonce = decode_fixed_bytes("attachment nonce", content.nonce, kContentNonceSize);
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  // The size is authenticated as well: a record that claims 101 bytes for a 100-byte file yields
  // other associated data and fails to open.
  const std::string aad = attachment_aad(content.conversation_id, content.client_event_id, *names,
                                         content.plaintext_size);
  return sealing::open_exact(ciphertext, aad, *key, *nonce, content.plaintext_size,
                             "attachment authentication failed",
                             "attachment plaintext size mismatch");
}

}  // namespace zb::crypto
