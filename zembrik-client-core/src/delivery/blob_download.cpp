#include "zb/delivery/blob_download.hpp"

#include <fmt/format.h>

#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "zb/crypto/sealing/attachment.hpp"
#include "zb/crypto/sealing/voice_note.hpp"
#include "zb/delivery/partial_file.hpp"
#include "zb/delivery/transport_failure.hpp"
#include "zb/wire/records/voice_and_call.hpp"
#include "zb/wire/wire.hpp"

namespace zb::delivery {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& body) {
  return {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
}

// GET "/v1/blobs/{id}": the body, or the HTTP client's error, or a status error for 4xx/5xx.
boost::asio::awaitable<Result<std::string>> fetch_blob(const net::ApiClient& client,
                                                       const Uuid& blob_id,
                                                       std::uint64_t body_limit) {
  auto request = net::authorized_request(client, net::HttpMethod::get,
                                         fmt::format("/v1/blobs/{}", blob_id.to_string()));
  const std::string url = request.url();
  auto response = co_await client.http_client->send(std::move(request), body_limit);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status >= 400 && response->status <= 599) {
    co_return std::unexpected(http_status_error(net::HttpMethod::get, url, response->status));
  }
  co_return std::move(response->body);
}

// Receives the verified plaintext of each blob of a file in order.
using PieceSink = std::function<Status(Bytes&&)>;

// Fetches, verifies and decrypts the file's blob or chunks in list order and hands each
// plaintext to `sink`; the chunks together must make exactly `plaintext_size` bytes, and the
// first chunk that would pass it ends the call before the next one is fetched.
boost::asio::awaitable<Status> fetch_attachment_pieces(const net::ApiClient& client,
                                                       const wire::AttachmentContent& content,
                                                       const Uuid& conversation_id,
                                                       const Uuid& client_event_id,
                                                       const PieceSink& sink) {
  if (content.chunks.empty()) {
    auto body = co_await fetch_blob(client, content.blob_id, kWholeBlobBodyLimit);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto plaintext =
        crypto::decrypt_attachment(content, bytes_of(*body), conversation_id, client_event_id);
    if (!plaintext) co_return std::unexpected(std::move(plaintext.error()));
    co_return sink(std::move(*plaintext));
  }
  // Each chunk goes to `sink` on a thread of its own while the next one is fetched and opened,
  // one chunk at a time and in order. A failure of the sink is the call's result even when a
  // later step failed meanwhile, as it would be had the sink run first.
  Bytes sinking_piece;  // the chunk `sinking` hands over; it outlives the future
  std::future<Status> sinking;
  const auto sunk = [&sinking]() -> Status {
    return sinking.valid() ? sinking.get() : Status{};
  };
  const auto failed = [&sunk](Error error) -> Status {
    if (auto taken = sunk(); !taken) return taken;
    return std::unexpected(std::move(error));
  };
  std::uint64_t received = 0;
  for (const wire::AttachmentChunkContent& chunk : content.chunks) {
    auto body = co_await fetch_blob(client, chunk.blob_id, kChunkBlobBodyLimit);
    if (!body) co_return failed(std::move(body.error()));
    auto plaintext = crypto::decrypt_attachment_chunk(content, chunk, bytes_of(*body),
                                                      conversation_id, client_event_id);
    *body = std::string();
    if (!plaintext) co_return failed(std::move(plaintext.error()));
    if (plaintext->size() > content.plaintext_size - received) {
      co_return failed(Error(std::string(kChunksDoNotMatchSize)));
    }
    received += plaintext->size();
    if (auto taken = sunk(); !taken) co_return taken;
    sinking_piece = std::move(*plaintext);
    try {
      sinking = std::async(std::launch::async,
                           [&sink, &sinking_piece] { return sink(std::move(sinking_piece)); });
    } catch (const std::system_error&) {
      // No thread to be had: the chunk is handed over on this thread when it is waited for.
      sinking = std::async(std::launch::deferred,
                           [&sink, &sinking_piece] { return sink(std::move(sinking_piece)); });
    }
  }
  if (auto taken = sunk(); !taken) co_return taken;
  if (received != content.plaintext_size) co_return fail(std::string(kChunksDoNotMatchSize));
  co_return Status{};
}

Result<wire::AttachmentContent> read_attachment_record(std::string_view content_text) {
  return wire::in_context(wire::read_attachment_content(content_text),
                          wire::kDecodeAttachmentMetadata);
}

}  // namespace

boost::asio::awaitable<Result<DownloadedAttachment>> download_attachment(
    const net::ApiClient& client, std::string_view content_text, const Uuid& conversation_id,
    const Uuid& client_event_id) {
  auto content = read_attachment_record(content_text);
  if (!content) co_return std::unexpected(std::move(content.error()));
  DownloadedAttachment result{std::move(*content), {}};
  const bool chunked = !result.content.chunks.empty();
  const std::uint64_t declared = result.content.plaintext_size;
  if (chunked && declared >= 1 && declared <= crypto::kMaxChunkedAttachmentSize) {
    result.plaintext.reserve(declared);
  }
  const PieceSink sink = [&result, chunked](Bytes&& piece) {
    if (!chunked) {
      result.plaintext = std::move(piece);
    } else {
      result.plaintext.insert(result.plaintext.end(), piece.begin(), piece.end());
    }
    return Status{};
  };
  auto fetched = co_await fetch_attachment_pieces(client, result.content, conversation_id,
                                                  client_event_id, sink);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  co_return result;
}

boost::asio::awaitable<Result<wire::AttachmentContent>> download_attachment_to_file(
    const net::ApiClient& client, std::string_view content_text, const Uuid& conversation_id,
    const Uuid& client_event_id, const std::filesystem::path& destination) {
  auto content = read_attachment_record(content_text);
  if (!content) co_return std::unexpected(std::move(content.error()));
  auto file = PartialFile::create(destination);
  if (!file) co_return std::unexpected(std::move(file.error()));
  const PieceSink sink = [&file](Bytes&& piece) { return (*file)->append(piece); };
  auto fetched =
      co_await fetch_attachment_pieces(client, *content, conversation_id, client_event_id, sink);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (auto committed = (*file)->commit(); !committed) {
    co_return std::unexpected(std::move(committed.error()));
  }
  co_return std::move(*content);
}

boost::asio::awaitable<Result<Bytes>> download_voice_note(const net::ApiClient& client,
                                                          std::string_view content_text,
                                                          const Uuid& conversation_id,
                                                          const Uuid& client_event_id) {
  auto content = wire::in_context(wire::read<wire::VoiceNoteContent>(content_text),
                                  wire::kDecodeVoiceNoteMetadata);
  if (!content) co_return std::unexpected(std::move(content.error()));
  auto body = co_await fetch_blob(client, content->blob_id, kWholeBlobBodyLimit);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return crypto::decrypt_voice_note(*content, bytes_of(*body), conversation_id,
                                       client_event_id);
}

}  // namespace zb::delivery
