/*
 * Answers preview requests from a shared table that a detached worker fills. For an unknown pair
 * of row and staged file, data_url stores a placeholder, queues the request and starts a worker if
 * none runs; make_waiting takes requests from the front and stores each result for a later call to
 * find. One mutex guards the table, the queue and the running flag.
 */
#include "backend/media/queued_thumbnails.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "zb/net/thread_start.hpp"
#include "zb/store/upload_queue.hpp"

namespace zb::backend {

namespace {

// A row and its staged file.
using Key = std::pair<Uuid, std::string>;

struct Request {
  Key key;
  std::string mime;
};

std::string data_url_of(const std::optional<ShellThumbnail>& thumbnail) {
  // The "" returned here is stored like any result, so a file that gives no preview is not tried
  // again while its entry stays.
  if (!thumbnail || !thumbnail->mime.starts_with("image/") || thumbnail->data.empty()) return {};
  return "data:" + thumbnail->mime + ";base64," + thumbnail->data;
}

}  // namespace

struct QueuedThumbnails::Shared {
  explicit Shared(Maker maker) : make(std::move(maker)) {}

  const Maker make;
  std::mutex lock;
  // By row and staged file: the data URL ("" when the file gave none), or nothing while the
  // worker has it.
  std::map<Key, std::optional<std::string>> urls;
  std::deque<Request> waiting;
  bool worker_running = false;
};

QueuedThumbnails::QueuedThumbnails(Maker make)
    : shared_(std::make_shared<Shared>(std::move(make))) {}

std::string QueuedThumbnails::data_url(const store::LocalStore& store, const Uuid& client_event_id,
                                       std::string_view mime) {
  auto staged = store::pending_upload_path(store, client_event_id);
  if (!staged || !*staged) return {};
  Key key(client_event_id, std::move(**staged));

  const std::lock_guard hold(shared_->lock);
  if (const auto known = shared_->urls.find(key); known != shared_->urls.end()) {
    return known->second.value_or(std::string());
  }
  // Only finished entries are dropped: without its placeholder, a file still waiting would be
  // queued a second time by the next call.
  if (shared_->urls.size() >= kMaxEntries)
    std::erase_if(shared_->urls, [](const auto& entry) { return entry.second.has_value(); });
  shared_->urls.emplace(key, std::nullopt);
  shared_->waiting.push_back({std::move(key), std::string(mime)});
  if (!shared_->worker_running) {
    try {
      // The lock is held across the start, so the new worker cannot find the queue empty and clear
      // the flag before it is set below.
      net::start_detached_thread([shared = shared_] { make_waiting(shared); });
      shared_->worker_running = true;
    } catch (const std::system_error&) {
      // The next call tries again.
      shared_->urls.erase(shared_->waiting.back().key);
      // The key was moved into the queue, so the table entry has to be erased through back()
      // before this pop destroys it.
      shared_->waiting.pop_back();
    }
  }
  return {};
}

void QueuedThumbnails::make_waiting(const std::shared_ptr<Shared>& shared) {
  for (;;) {
    Request request;
    {
      const std::lock_guard hold(shared->lock);
      if (shared->waiting.empty()) {
        // Cleared under the same lock as the empty check: a concurrent data_url either queues in
        // time to be served or sees false and starts a new worker.
        shared->worker_running = false;
        return;
      }
      request = std::move(shared->waiting.front());
      shared->waiting.pop_front();
    }
    std::string url;
    try {
      // Made without the lock, so callers of data_url do not wait for a decode.
      url = data_url_of(shared->make(request.key.second, request.mime));
    } catch (const std::bad_alloc&) {
      // No preview, as for any other failure.
    }
    const std::lock_guard hold(shared->lock);
    shared->urls.insert_or_assign(std::move(request.key), std::move(url));
  }
}

}  // namespace zb::backend
