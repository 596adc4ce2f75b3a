/*
 * Moves draft writes onto one background thread. A save replaces the conversation's entry in the
 * pending map and then sends a wake-up; the thread takes the wake-up, copies the map and writes
 * each copied entry. The map has its own mutex, separate from the channel's, and entries leave it
 * only once written, so it also answers reads in the meantime.
 */
#include "backend/conversations/draft_writer.hpp"

#include <utility>
#include <vector>

#include "zb/net/thread_start.hpp"
#include "zb/store/client_metadata.hpp"

namespace zb::backend {

std::string draft_key(std::string_view conversation_id) {
  std::string key(kDraftKeyPrefix);
  key.append(conversation_id);
  return key;
}

WakeChannel::Sent WakeChannel::try_send() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Sent::closed;
    if (waiting_) return Sent::already_waiting;
    waiting_ = true;
  }
  changed_.notify_one();
  return Sent::sent;
}

bool WakeChannel::receive() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return waiting_ || closed_; });
  // Taking the wake-up before looking at closed_ gives the writer its last pass: after close()
  // with one waiting, this call returns true and the next returns false.
  return std::exchange(waiting_, false);
}

void WakeChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

// thread_ is the last member, so the map, the flag and the channel exist before run() can touch
// them; keep it last.
DraftWriter::DraftWriter(Write write)
    : write_(std::move(write)), thread_(net::start_thread([this] { run(); })) {}

DraftWriter::~DraftWriter() {
  wake_.close();
  ::pthread_join(thread_, nullptr);
}

bool DraftWriter::queue_draft_write(const std::string& conversation_id, std::string value) {
  {
    std::lock_guard lock(pending_mutex_);
    const auto found = pending_.find(conversation_id);
    if (found != pending_.end()) {
      found->second = std::move(value);
    } else if (pending_.size() < kMaxPendingDrafts) {
      pending_.emplace(conversation_id, std::move(value));
    } else {
      return false;
    }
  }
  // An already waiting wake-up is enough, because the pass it starts copies the map after this
  // change.
  return wake_.try_send() != WakeChannel::Sent::closed;
}

std::optional<std::string> DraftWriter::pending_draft_value(
    std::string_view conversation_id) const {
  std::lock_guard lock(pending_mutex_);
  const auto found = pending_.find(conversation_id);
  if (found == pending_.end()) return std::nullopt;
  return found->second;
}

void DraftWriter::run() {
  while (wake_.receive()) write_pending();
}

void DraftWriter::write_pending() {
  std::vector<std::pair<std::string, std::string>> copied;
  {
    // Only the copy is made under the lock; holding it during the writes would make saving and
    // reading drafts wait for the disk.
    std::lock_guard lock(pending_mutex_);
    copied.assign(pending_.begin(), pending_.end());
  }
  for (const auto& [conversation_id, value] : copied) {
    // A failed draft stays pending and is tried again at the next wake-up; the other drafts of
    // this pass are still written.
    if (!write_(draft_key(conversation_id), value)) {
      save_failed_ = true;
      continue;
    }
    // A draft saved while this one was written stays pending for the next pass.
    std::lock_guard lock(pending_mutex_);
    const auto found = pending_.find(conversation_id);
    if (found != pending_.end() && found->second == value) pending_.erase(found);
  }
  std::lock_guard lock(pending_mutex_);
  if (pending_.empty()) save_failed_ = false;
}

std::unique_ptr<DraftWriter> spawn_draft_writer(const store::LocalStore& store) {
  return std::make_unique<DraftWriter>([store](std::string_view key, std::string_view value) {
    return store::set_client_metadata(store, key, value);
  });
}

}  // namespace zb::backend
