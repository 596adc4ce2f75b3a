#pragma once

// Fetching the blobs that a content record names and opening them against that record. A
// chunked attachment is fetched chunk by chunk in list order; every blob is verified and
// decrypted by the sealing code before any of its bytes reach the caller.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "zb/base/base64.hpp"
#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/net/api_client.hpp"
#include "zb/wire/records/attachment.hpp"

namespace zb::delivery {

// The largest bodies a blob GET accepts: a whole blob (24 MiB of plaintext and its 16-byte tag)
// and one chunk (8 MiB and its tag). A longer body fails in the HTTP client; one that is longer
// than its record says but within these limits fails the decryption's checks.
inline constexpr std::uint64_t kWholeBlobBodyLimit = 25'165'840;
inline constexpr std::uint64_t kChunkBlobBodyLimit = 8'388'624;

inline constexpr std::string_view kChunksDoNotMatchSize =
    "attachment chunks do not match the declared file size";

// The code domain of the errors of writing a downloaded file on this device (creating, writing
// or moving it into place), as opposed to fetching or opening the blobs.
inline constexpr std::string_view kLocalFileErrorDomain = "zb.delivery.local_file";
bool is_local_file_error(const Error& error);

struct DownloadedAttachment {
  wire::AttachmentContent content;
  Bytes plaintext;
};

// The whole file in memory.
boost::asio::awaitable<Result<DownloadedAttachment>> download_attachment(
    const net::ApiClient& client, std::string_view content_text, const Uuid& conversation_id,
    const Uuid& client_event_id);

// The file written to `destination`: its pieces go to a temporary file beside it as they are
// verified, and that file replaces `destination` only when the whole file was received and
// its size checked. On any failure the temporary file is removed and `destination` is left
// as it was. Holds at most one chunk in memory.
boost::asio::awaitable<Result<wire::AttachmentContent>> download_attachment_to_file(
    const net::ApiClient& client, std::string_view content_text, const Uuid& conversation_id,
    const Uuid& client_event_id, const std::filesystem::path& destination);

boost::asio::awaitable<Result<Bytes>> download_voice_note(const net::ApiClient& client,
                                                          std::string_view content_text,
                                                          const Uuid& conversation_id,
                                                          const Uuid& client_event_id);

}  // namespace zb::delivery
