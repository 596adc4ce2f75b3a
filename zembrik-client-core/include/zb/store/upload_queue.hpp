#pragma once

// The pending upload queue: voice notes and files staged on disk, waiting to be sealed and
// uploaded; the row is removed once the content event is in the outbox, and the caller then
// deletes the staging file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zb/base/base64.hpp"
#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/store/durable_queue.hpp"
#include "zb/store/local_store.hpp"

namespace zb::store {

struct PendingUploadItem {
  Uuid client_event_id;
  Uuid conversation_id;
  std::string content_kind;  // "voice" or "attachment"
  std::string staged_path;
  std::string file_name;
  std::string mime;
  std::optional<std::uint32_t> duration_ms;
  Bytes preview_body;
  std::uint32_t attempt_count = 0;
  std::int64_t created_at_ms = 0;

  friend bool operator==(const PendingUploadItem&, const PendingUploadItem&) = default;
};

inline constexpr std::uint32_t kMinVoiceNoteMs = 1'000;

// Queues a staged file (which must be a non-empty regular file) and stores its preview body
// as the message's decrypted copy. An existing row with the same id is kept.
Status enqueue_pending_upload(const LocalStore& store, const Uuid& client_event_id,
                              const Uuid& conversation_id, std::string_view content_kind,
                              const std::filesystem::path& staged_path,
                              std::string_view file_name, std::string_view mime,
                              std::optional<std::uint32_t> duration_ms,
                              std::span<const std::uint8_t> preview_body, std::int64_t now_ms);

Result<std::vector<PendingUploadItem>> claim_pending_uploads(const LocalStore& store,
                                                             std::int64_t now_ms,
                                                             std::uint32_t limit);
Status record_upload_failure(const LocalStore& store, const Uuid& client_event_id,
                             std::int64_t now_ms, std::string_view error);
Status reschedule_pending_upload(const LocalStore& store, const Uuid& client_event_id,
                                 std::int64_t now_ms, std::string_view reason);

// Removes the row in any state; its staged path, or absent when there was none.
Result<std::optional<std::string>> delete_pending_upload(const LocalStore& store,
                                                         const Uuid& client_event_id);
Result<std::optional<std::string>> pending_upload_path(const LocalStore& store,
                                                       const Uuid& client_event_id);

}  // namespace zb::store
