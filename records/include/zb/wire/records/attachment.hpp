#pragma once

// The description of a file sent in a conversation: the plaintext body of an end-to-end
// encrypted message of content kind "attachment". Written by the upload step, read back by the
// download step and the local store (text path) and by the interface bridge (parsed-value path).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zb/wire/wire.hpp"

namespace zb::wire {

// A small preview image; `data` is the image file in standard base64 without padding.
struct AttachmentThumbnail {
  std::string mime;
  std::string data;

  friend bool operator==(const AttachmentThumbnail&, const AttachmentThumbnail&) = default;
  static constexpr auto wire() {
    return record<AttachmentThumbnail>("AttachmentThumbnail",
                                       required("mime", &AttachmentThumbnail::mime),
                                       required("data", &AttachmentThumbnail::data));
  }
};

// One encrypted chunk of a large file, with its own blob, key and nonce.
struct AttachmentChunkContent {
  std::uint32_t index = 0;
  std::uint32_t count = 0;
  Uuid blob_id;
  std::uint64_t plaintext_size = 0;
  std::uint64_t ciphertext_size = 0;
  std::string ciphertext_sha256;
  std::string key;
  std::string nonce;

  friend bool operator==(const AttachmentChunkContent&, const AttachmentChunkContent&) = default;
  static constexpr auto wire() {
    using C = AttachmentChunkContent;
    return record<C>("AttachmentChunkContent", required("index", &C::index),
                     required("count", &C::count), required("blob_id", &C::blob_id),
                     required("plaintext_size", &C::plaintext_size),
                     required("ciphertext_size", &C::ciphertext_size),
                     required("ciphertext_sha256", &C::ciphertext_sha256), required("key", &C::key),
                     required("nonce", &C::nonce));
  }
};

// A single-blob attachment names its blob in `blob_id` and has no chunks; a chunked one carries
// the nil UUID there, empty digest, key and nonce, and lists its chunks in index order.
struct AttachmentContent {
  std::uint8_t version = 1;
  Uuid blob_id;
  Uuid conversation_id;
  Uuid client_event_id;
  std::string file_name;
  std::string mime;
  std::uint64_t plaintext_size = 0;
  std::uint64_t ciphertext_size = 0;
  std::string ciphertext_sha256;
  std::string key;
  std::string nonce;
  std::optional<AttachmentThumbnail> thumbnail;
  std::vector<AttachmentChunkContent> chunks;

  friend bool operator==(const AttachmentContent&, const AttachmentContent&) = default;
  static constexpr auto wire() {
    using C = AttachmentContent;
    return record<C>(
        "AttachmentContent", required("version", &C::version), required("blob_id", &C::blob_id),
        required("conversation_id", &C::conversation_id),
        required("client_event_id", &C::client_event_id), required("file_name", &C::file_name),
        required("mime", &C::mime), required("plaintext_size", &C::plaintext_size),
        required("ciphertext_size", &C::ciphertext_size),
        required("ciphertext_sha256", &C::ciphertext_sha256), required("key", &C::key),
        required("nonce", &C::nonce), optional("thumbnail", &C::thumbnail, Emit::omit_if_absent),
        defaulted("chunks", &C::chunks, Emit::omit_if_default));
  }
};

// The download step's words for a stored content that does not read.
inline constexpr std::string_view kDecodeAttachmentMetadata = "decode E2EE attachment metadata";

std::string write_attachment_content(const AttachmentContent& content);
ReadResult<AttachmentContent> read_attachment_content(std::string_view text);
// The parsed-value path: `value` is the whole parsed raw body, consumed by the read.
ReadResult<AttachmentContent> read_attachment_content_from_value(Value&& value);

}  // namespace zb::wire
