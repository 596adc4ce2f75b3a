#include "backend/media/queued_thumbnails.hpp"

#include "zb/store/upload_queue.hpp"

namespace zb::backend {

QueuedThumbnails::QueuedThumbnails(Maker make) : make_(std::move(make)) {}

std::string QueuedThumbnails::data_url(const store::LocalStore& store,
                                       const Uuid& client_event_id, std::string_view mime) {
  auto staged = store::pending_upload_path(store, client_event_id);
  if (!staged || !*staged) return {};
  auto key = std::make_pair(client_event_id, std::move(**staged));
  if (const auto known = urls_.find(key); known != urls_.end()) return known->second;

  std::string url;
  if (const auto thumbnail = make_(key.second, mime);
      thumbnail && thumbnail->mime.starts_with("image/") && !thumbnail->data.empty()) {
    url = "data:" + thumbnail->mime + ";base64," + thumbnail->data;
  }
  if (urls_.size() >= kMaxEntries) urls_.clear();
  urls_.emplace(std::move(key), url);
  return url;
}

}  // namespace zb::backend
