/*
 * Seals a staged file and uploads the ciphertext, giving back the content record that refers to
 * the stored blobs. An attachment is measured first and its thumbnail checked, then it goes up as
 * one blob or as a series of chunks; a voice note is always one blob. Every upload passes through
 * upload_checked, which compares the stored size and then calls the progress hook, so the caller
 * can stop the work between blobs. The first error ends the file and no partial record is
 * returned.
 */
#include "zb/delivery/staged_upload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "zb/base/base64.hpp"
#include "zb/base/file.hpp"
#include "zb/crypto/sealing/attachment.hpp"
#include "zb/crypto/sealing/voice_note.hpp"
#include "zb/wire/records/devices.hpp"
#include "zb/wire/wire.hpp"

namespace zb::delivery {
namespace {

// Uploads one ciphertext and checks that the server stored exactly its length.
boost::asio::awaitable<Result<Uuid>> upload_checked(const net::ApiClient& client,
                                                    const Uuid& conversation_id,
                                                    const Bytes& ciphertext,
                                                    const UploadHooks& hooks) {
  auto reply = co_await upload_blob(client, conversation_id, ciphertext, hooks.sleep);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->ciphertext_size != ciphertext.size()) co_return fail(std::string(kAckMismatch));
  // The hook is optional. Its error ends the upload even though this blob has been stored.
  if (hooks.progress) {
    if (auto kept = hooks.progress(); !kept) co_return std::unexpected(std::move(kept.error()));
  }
  co_return reply->blob_id;
}

// Exactly `count` bytes from the current position; a file that ends sooner is an error.
Result<Bytes> read_exactly(std::ifstream& in, std::size_t count) {
  Bytes bytes(count);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  // gcount() is the number of bytes that really arrived, so this catches a read error as well as
  // an early end.
  if (static_cast<std::size_t>(in.gcount()) != count) {
    return fail("staged file ended before its measured size (unexpected end of file)");
  }
  return bytes;
}

// The thumbnail bytes of a preview body, when it reads and carries both a type and unpadded
// standard base64 data; anything else means no thumbnail.
struct PreviewThumbnail {
  std::string mime;
  Bytes data;
};
std::optional<PreviewThumbnail> preview_thumbnail(std::span<const std::uint8_t> preview_body) {
  auto preview = wire::read<wire::PendingAttachmentPreview>(preview_body);
  if (!preview || !preview->thumbnail_mime || !preview->thumbnail_data) return std::nullopt;
  auto data = base64_decode(*preview->thumbnail_data, Base64::std_unpadded);
  if (!data) return std::nullopt;
  return PreviewThumbnail{std::move(*preview->thumbnail_mime), std::move(*data)};
}

using Thumbnail = std::optional<wire::AttachmentThumbnail>;

// Has three outcomes: a preview without a readable thumbnail succeeds with an empty value, a valid
// one gives its record, and one that the validation refuses is an error that fails the attachment.
Result<Thumbnail> thumbnail_of(std::span<const std::uint8_t> preview_body) {
  auto preview = preview_thumbnail(preview_body);
  if (!preview) return Thumbnail{};
  return crypto::validate_attachment_thumbnail(preview->mime, preview->data);
}

boost::asio::awaitable<Result<wire::AttachmentContent>> upload_whole(const net::ApiClient& client,
                                                                     const StagedFile& file,
                                                                     Thumbnail thumbnail,
                                                                     const UploadHooks& hooks) {
  auto plaintext = read_whole_file(file.path);
  if (!plaintext) co_return std::unexpected(std::move(plaintext.error()));
  auto sealed = crypto::encrypt_attachment(*plaintext, file.conversation_id, file.client_event_id,
                                           file.file_name, file.mime, *hooks.random);
  // The plaintext is no longer needed once sealed. clear() alone would keep the capacity, so
  // shrink_to_fit() asks for the memory back before the possibly long upload, when the ciphertext
  // is held as well.
  plaintext->clear();
  plaintext->shrink_to_fit();
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  auto blob_id = co_await upload_checked(client, file.conversation_id, sealed->ciphertext, hooks);
  if (!blob_id) co_return std::unexpected(std::move(blob_id.error()));
  // `sealed` may be moved from only now, because the upload was reading its ciphertext by
  // reference.
  co_return crypto::attachment_content_from_sealed(std::move(*sealed), *blob_id,
                                                   std::move(thumbnail));
}

// Reads, seals and uploads one chunk at a time, so memory use follows the chunk size and not the
// file size. `size` must be the measured, non-zero length, as it fixes the chunk count and is
// sealed with each chunk.
boost::asio::awaitable<Result<wire::AttachmentContent>> upload_chunked(
    const net::ApiClient& client, const StagedFile& file, std::uint64_t size, Thumbnail thumbnail,
    const UploadHooks& hooks) {
  const std::uint64_t chunk_size = crypto::kMaxAttachmentChunkSize;
  // Rounds up. With a chunk size of 4, a size of 10 gives 13 / 4 = 3 chunks of 4, 4 and 2 bytes,
  // and a size of 8 gives 11 / 4 = 2 full ones.
  const auto count = static_cast<std::uint32_t>((size + chunk_size - 1) / chunk_size);
  std::ifstream in(file.path, std::ios::binary);
  if (!in) co_return fail(fmt::format("cannot open {}", file.path.string()));
  std::vector<wire::AttachmentChunkContent> chunks;
  std::uint64_t remaining = size;
  for (std::uint32_t index = 0; index < count; ++index) {
    // Only the last piece can be shorter than a chunk. A file that has shrunk since it was
    // measured fails here; bytes appended since then are not read.
    auto piece = read_exactly(in, static_cast<std::size_t>(std::min(remaining, chunk_size)));
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    remaining -= piece->size();
    auto sealed = crypto::encrypt_attachment_chunk(*piece, file.conversation_id,
                                                   file.client_event_id, file.file_name,
                                                   file.mime, size, index, count, *hooks.random);
    piece->clear();
    piece->shrink_to_fit();
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    auto blob_id =
        co_await upload_checked(client, file.conversation_id, sealed->ciphertext, hooks);
    if (!blob_id) co_return std::unexpected(std::move(blob_id.error()));
    // The chunks are uploaded strictly in turn, so their place in the vector equals their index.
    chunks.push_back(crypto::chunk_content_from_sealed(std::move(*sealed), *blob_id));
  }
  co_return crypto::plan_chunked_attachment(file.conversation_id, file.client_event_id,
                                            file.file_name, file.mime, size, std::move(chunks),
                                            std::move(thumbnail));
}

}  // namespace

boost::asio::awaitable<Result<wire::AttachmentContent>> upload_staged_attachment(
    const net::ApiClient& client, const StagedFile& file, const UploadHooks& hooks) {
  std::error_code error;
  // The overload with an error code turns a missing or unreadable file into a returned error
  // instead of an exception.
  const std::uintmax_t size = std::filesystem::file_size(file.path, error);
  if (error) co_return fail(fmt::format("{}: {}", file.path.string(), error.message()));
  // Refusing an empty file here also means that the chunk count is never zero.
  if (size < 1 || size > crypto::kMaxChunkedAttachmentSize) {
    co_return fail(fmt::format("attachment must contain 1..={} bytes",
                               crypto::kMaxChunkedAttachmentSize));
  }
  // A thumbnail that can never pass fails the row before any blob is uploaded.
  auto thumbnail = thumbnail_of(file.preview_body);
  if (!thumbnail) co_return std::unexpected(std::move(thumbnail.error()));
  // The limit is inclusive: a file of exactly kMaxWholeAttachmentSize bytes still goes up as a
  // single blob.
  if (size <= crypto::kMaxWholeAttachmentSize) {
    co_return co_await upload_whole(client, file, std::move(*thumbnail), hooks);
  }
  co_return co_await upload_chunked(client, file, size, std::move(*thumbnail), hooks);
}

boost::asio::awaitable<Result<wire::VoiceNoteContent>> upload_staged_voice_note(
    const net::ApiClient& client, const StagedFile& file, const UploadHooks& hooks) {
  auto wav = read_whole_file(file.path);
  if (!wav) co_return std::unexpected(std::move(wav.error()).wrap(std::string(kReadStagedVoiceNote)));
  // The duration comes from the row and is not worked out from the audio, so a row without one
  // cannot be sent. It is checked after the read, so an unreadable file is reported first.
  if (!file.duration_ms) co_return fail(std::string(kVoiceDurationMissing));
  auto sealed = crypto::encrypt_voice_note(*wav, file.conversation_id, file.client_event_id,
                                           *file.duration_ms, *hooks.random);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  auto blob_id = co_await upload_checked(client, file.conversation_id, sealed->ciphertext, hooks);
  if (!blob_id) co_return std::unexpected(std::move(blob_id.error()));
  co_return crypto::voice_note_content_from_sealed(std::move(*sealed), *blob_id);
}

}  // namespace zb::delivery
