/*
 * Writes a small file, queues it as a pending upload in the sender's local store and runs the
 * media delivery worker on it before returning, so the caller gets the worker's posted result back
 * directly.
 */
#include "e2e/e2e_sends.hpp"

#include <fmt/format.h>

#include <fstream>
#include <string>

#include "e2e/recorded_media_results.hpp"
#include "devserver/devserver_api.hpp"
#include "zb/store/upload_queue.hpp"

namespace zb::e2e {

std::optional<backend::MediaDeliveryResult> send_media(const E2eAccount& from,
                                                       const Uuid& conversation, const Uuid& id,
                                                       backend::MediaKind kind,
                                                       std::string_view file_name,
                                                       const std::filesystem::path& folder) {
  const bool voice = kind == backend::MediaKind::voice_note;
  const auto path = folder / id.to_string();
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // path is queued.
  std::ofstream(path, std::ios::binary) << "bytes of " << file_name;
  // Doubled braces are fmt's escape for single ones: a voice note gets {"duration_ms":1500}, a
  // file an empty object.
  const std::string preview = voice ? fmt::format(R"({{"duration_ms":{}}})", kSentVoiceMs) : "{}";
  const std::int64_t now = test::now_ms();
  const auto queued = store::enqueue_pending_upload(
      from.store, id, conversation, voice ? "voice" : "attachment", path, std::string(file_name),
      voice ? "audio/wav" : "text/plain", voice ? std::optional(kSentVoiceMs) : std::nullopt,
      {reinterpret_cast<const std::uint8_t*>(preview.data()), preview.size()}, now);
  if (!queued) return std::nullopt;
  RecordedMediaResults results;
  backend::run_media_delivery_worker(
      kind,
      {{from.store, from.origin, from.access_token, from.device_id, from.state_key}, now, id,
       conversation},
      results);
  // No result, or more than one, gives the caller the same empty value as a refused enqueue.
  if (results.posted.size() != 1) return std::nullopt;
  return results.posted.front();
}

}  // namespace zb::e2e
