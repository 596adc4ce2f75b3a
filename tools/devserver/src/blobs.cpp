// Encrypted blobs of conversations: POST /v1/blobs stores one ciphertext, GET /v1/blobs/{id}
// hands it back, read off the disk piece by piece while it is sent. Each blob is a file in the
// data folder's "blobs" folder with its metadata in a JSON file beside it; both are written under
// a temporary name and renamed, the metadata last, so a blob is served only once it is complete.
// With --test-hooks, the next download of a blob can be spoilt.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "conversations.hpp"
#include "endpoint_support.hpp"
#include "routes.hpp"
#include "sessions.hpp"
#include "zb/base/base64.hpp"
#include "zb/base/direct_file.hpp"
#include "zb/base/file.hpp"
#include "zb/wire/records/delivery.hpp"

namespace zb::devserver {
namespace {

// A whole attachment of 24 MiB and its 16-byte tag; chunks and voice notes are smaller.
constexpr std::size_t kMaxBlobSize = 25'165'840;
// The upload body: the blob in padded base64 (four thirds) and the JSON around it, with room.
constexpr std::size_t kUploadBodyLimit = 34 * 1024 * 1024;

struct BlobUpload {
  Uuid conversation_id;
  std::string ciphertext;

  static constexpr auto wire() {
    return wire::record<BlobUpload>("BlobUpload",
                                    wire::required("conversation_id", &BlobUpload::conversation_id),
                                    wire::required("ciphertext", &BlobUpload::ciphertext));
  }
};

struct BlobMetadata {
  Uuid blob_id;
  Uuid conversation_id;
  Uuid uploader_account_id;
  std::uint64_t ciphertext_size = 0;

  static constexpr auto wire() {
    using M = BlobMetadata;
    return wire::record<M>("BlobMetadata", wire::required("blob_id", &M::blob_id),
                           wire::required("conversation_id", &M::conversation_id),
                           wire::required("uploader_account_id", &M::uploader_account_id),
                           wire::required("ciphertext_size", &M::ciphertext_size));
  }
};

std::filesystem::path blob_folder(const ServerState& state) { return state.data_dir / "blobs"; }
std::filesystem::path blob_path(const ServerState& state, const Uuid& id) {
  return blob_folder(state) / (id.to_string() + ".bin");
}
std::filesystem::path metadata_path(const ServerState& state, const Uuid& id) {
  return blob_folder(state) / (id.to_string() + ".json");
}

// Blobs go to the disk before the upload is answered, past the page cache (direct_file.hpp).
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path temporary = path.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail("cannot write a blob file");
  const std::span<const std::uint8_t> content(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              bytes.size());
  bool written = false;
  {
    DirectFileWriter writer(fd);
    written = writer.append(content) == 0 && writer.finish() == 0;
  }
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) return fail("cannot write a blob file");
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) return fail("cannot rename a blob file");
  return Status{};
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file_as_string(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> read_blob(const ServerState& state, const Uuid& id) {
  std::string bytes;
  if (read_file_direct(blob_path(state, id).c_str(), bytes) != 0) return std::nullopt;
  return bytes;
}

// The metadata of a stored blob; none when it was never completely stored.
std::optional<BlobMetadata> stored_metadata(const ServerState& state, const Uuid& id) {
  const auto text = read_file(metadata_path(state, id));
  if (!text) return std::nullopt;
  auto metadata = wire::read<BlobMetadata>(*text);
  if (!metadata) return std::nullopt;
  return std::move(*metadata);
}

std::filesystem::path spoil_path(const ServerState& state, const Uuid& id) {
  return blob_folder(state) / (id.to_string() + ".spoil");
}

// Whether the test hook planned a spoil of the blob's next download. Without --test-hooks a plan
// found in the data folder is never honoured: the server serves what it stored.
bool spoil_planned(const ServerState& state, const Uuid& id) {
  std::error_code ignored;
  return state.hooks && std::filesystem::exists(spoil_path(state, id), ignored);
}

// The stored bytes as the next download of a blob with a planned spoil serves them: the spoil is
// applied once and forgotten.
Checked<std::string> served_bytes(ServerState& state, const Uuid& id, std::string bytes) {
  const auto plan = read_file(spoil_path(state, id));
  if (!plan) return bytes;
  std::error_code ignored;
  std::filesystem::remove(spoil_path(state, id), ignored);
  if (*plan == "truncate") {
    if (!bytes.empty()) bytes.pop_back();
  } else if (*plan == "extend") {
    bytes.push_back('\x5a');
  } else if (plan->starts_with("replace:")) {
    auto source = Uuid::parse(std::string_view(*plan).substr(8));
    auto replacement = source ? read_blob(state, *source) : std::nullopt;
    if (!replacement) return internal_failure(Error("the spoil's source blob is gone"));
    bytes = std::move(*replacement);
  }
  return bytes;
}

Response upload(ServerState& state, const Request& request) {
  auto caller = authenticate(state, request);
  if (!caller) return std::move(caller.error());
  auto body = read_json_body<BlobUpload>(request);
  if (!body) return std::move(body.error());
  if (auto member = member_conversation(state.database, body->conversation_id, caller->device_id);
      !member) {
    return std::move(member.error());
  }
  auto ciphertext = base64_decode_public(body->ciphertext);
  if (!ciphertext) return text_response(400, "`ciphertext` is not padded standard base64");
  if (ciphertext->size() > kMaxBlobSize) {
    return text_response(413, fmt::format("a blob holds at most {} bytes", kMaxBlobSize));
  }
  std::error_code error;
  std::filesystem::create_directories(blob_folder(state), error);
  if (error) return internal_error(Error("cannot create the blob folder"));

  const BlobMetadata metadata{Uuid::random(state.random), body->conversation_id,
                              caller->account_id, ciphertext->size()};
  const std::string_view bytes(reinterpret_cast<const char*>(ciphertext->data()),
                               ciphertext->size());
  if (auto stored = write_file_atomically(blob_path(state, metadata.blob_id), bytes); !stored) {
    return internal_error(stored.error());
  }
  if (auto stored = write_file_atomically(metadata_path(state, metadata.blob_id),
                                          wire::write(metadata));
      !stored) {
    return internal_error(stored.error());
  }
  return json_response(201, wire::UploadBlobResponse{metadata.blob_id, metadata.ciphertext_size});
}

Response download(ServerState& state, const Request& request) {
  auto caller = authenticate(state, request);
  if (!caller) return std::move(caller.error());
  auto id = uuid_parameter(request, "blob_id");
  if (!id) return std::move(id.error());
  // A blob of a conversation the caller is not in answers as an unknown one, so that blob ids
  // cannot be probed; only a failure of the server itself comes through as it is.
  const auto metadata = stored_metadata(state, *id);
  if (!metadata) return text_response(404, "unknown blob");
  auto member = member_conversation(state.database, metadata->conversation_id, caller->device_id);
  if (!member) {
    if (member.error().status >= 500) return std::move(member.error());
    return text_response(404, "unknown blob");
  }
  if (spoil_planned(state, *id)) {
    auto bytes = read_blob(state, *id);
    if (!bytes) return internal_error(Error("cannot read a stored blob"));
    auto served = served_bytes(state, *id, std::move(*bytes));
    if (!served) return std::move(served.error());
    return Response{200, std::move(*served), "application/octet-stream"};
  }
  Response response{200, {}, "application/octet-stream"};
  response.body_file = blob_path(state, *id);
  return response;
}

// POST /test-hooks/blobs/{blob_id}/spoil?mode=truncate|extend|replace[&source={other id}]: the
// next download of the blob loses its last byte, gains one, or carries another blob's bytes.
// The stored blob itself stays as it was.
Response plan_spoil(ServerState& state, const Request& request) {
  auto id = uuid_parameter(request, "blob_id");
  if (!id) return std::move(id.error());
  if (!stored_metadata(state, *id)) return text_response(404, "unknown blob");
  const auto mode = request.query.find("mode");
  if (mode == request.query.end()) return text_response(400, "`mode` is missing");
  std::string plan = mode->second;
  if (plan == "replace") {
    const auto source = request.query.find("source");
    auto source_id = source == request.query.end() ? Result<Uuid>(fail("no source"))
                                                    : Uuid::parse(source->second);
    if (!source_id || !stored_metadata(state, *source_id)) {
      return text_response(400, "`source` is not a stored blob");
    }
    plan += ":" + source_id->to_string();
  } else if (plan != "truncate" && plan != "extend") {
    return text_response(400, "`mode` is truncate, extend or replace");
  }
  if (auto stored = write_file_atomically(spoil_path(state, *id), plan); !stored) {
    return internal_error(stored.error());
  }
  return text_response(200, "planned");
}

}  // namespace

void register_blob_routes(ServerState& state) {
  state.router.add_large(
      http::verb::post, "/v1/blobs",
      [&state](const Request& request) { return upload(state, request); }, kUploadBodyLimit,
      [&state](const Request& request) { return refusal_of(authenticate(state, request)); });
  state.router.add(http::verb::get, "/v1/blobs/{blob_id}",
                   [&state](const Request& request) { return download(state, request); });
  if (state.hooks) {
    state.router.add(http::verb::post, "/test-hooks/blobs/{blob_id}/spoil",
                     [&state](const Request& request) { return plan_spoil(state, request); });
  }
}

}  // namespace zb::devserver
