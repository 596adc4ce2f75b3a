#pragma once

// Sealing a staged file and uploading its blobs: the part of a pending upload between reading
// the staging file and handing the content record to the fan-out. A file of up to 24 MiB goes
// as one blob; a larger one is read, sealed and uploaded one 8 MiB chunk at a time, so memory
// holds at most one chunk and its ciphertext.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/base/uuid.hpp"
#include "zb/delivery/blob_upload.hpp"
#include "zb/net/api_client.hpp"
#include "zb/wire/records/attachment.hpp"
#include "zb/wire/records/voice_and_call.hpp"

namespace zb::delivery {

inline constexpr std::string_view kAckMismatch = "server blob size acknowledgement mismatch";
inline constexpr std::string_view kReadStagedVoiceNote = "read staged voice note";
inline constexpr std::string_view kVoiceDurationMissing = "voice duration is missing";

// What a staged upload needs besides the client.
struct StagedFile {
  Uuid conversation_id;
  Uuid client_event_id;
  std::filesystem::path path;
  std::string file_name;
  std::string mime;
  std::optional<std::uint32_t> duration_ms;  // voice notes only
  std::span<const std::uint8_t> preview_body;  // attachments only: a PendingAttachmentPreview
};

// Called after every acknowledged blob, so that a long upload can renew its queue lease; an
// error stops the upload with that error.
using UploadProgress = std::function<Status()>;

struct UploadHooks {
  Sleeper sleep = steady_sleep;
  UploadProgress progress;
  RandomSource* random = &SystemRandom::instance();
};

boost::asio::awaitable<Result<wire::AttachmentContent>> upload_staged_attachment(
    const net::ApiClient& client, const StagedFile& file, const UploadHooks& hooks = {});

boost::asio::awaitable<Result<wire::VoiceNoteContent>> upload_staged_voice_note(
    const net::ApiClient& client, const StagedFile& file, const UploadHooks& hooks = {});

}  // namespace zb::delivery
