#pragma once

// The media delivery tasks: once the interface's worker has staged a file or a recorded voice
// note and queued it for upload, the task runs one pass over the pending uploads and one send
// pass over the outbox, and posts back whether the message it was started for reached the
// server.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <variant>

#include "backend/delivery/text_delivery.hpp"
#include "backend/runtime/task_input.hpp"
#include "zb/base/uuid.hpp"
#include "zb/delivery/pending_uploads.hpp"

namespace zb::backend {

enum class MediaKind { attachment, voice_note };

// What a worker hands its task besides the common input; the task owns it.
struct MediaDeliveryInputs : TaskInput {
  // The one time of both passes: when the interface asked to send the file, or when the
  // recording ended.
  std::int64_t now_ms = 0;
  // The upload the worker queued; the result reports on this message.
  Uuid client_event_id;
  // Its conversation, whose standing trust refusals make a delivery a partial one or hold it.
  Uuid conversation_id = {};
};

// Whether the task's own message is now acknowledged by the server, or a status text: the
// error its row keeps when it failed, or the text of a task that could not start. Both passes
// take whatever is due, so older rows may go out with the task and its own file may go out
// with a later pass of the sync loop.
using MediaDeliveryResult = std::variant<MessageDelivered, std::string>;

inline constexpr std::uint32_t kMediaUploadBatch = 8;

boost::asio::awaitable<MediaDeliveryResult> deliver_media(
    MediaKind kind, MediaDeliveryInputs inputs, const delivery::PendingUploadOptions& options = {});

// The status line the interface shows; `duration_ms` is the voice note's length.
std::string media_delivery_status(MediaKind kind, const MediaDeliveryResult& result,
                                  std::uint32_t duration_ms = 0);

// The seam through which a worker hands its result to the interface thread.
class MediaDeliveryResults {
 public:
  virtual ~MediaDeliveryResults() = default;
  virtual void post(MediaKind kind, const Uuid& client_event_id, MediaDeliveryResult result) = 0;
};

// The body of a worker thread: builds its own run time, runs the task to its end and posts
// the one result.
void run_media_delivery_worker(MediaKind kind, MediaDeliveryInputs inputs,
                               MediaDeliveryResults& results);

}  // namespace zb::backend
