#pragma once

// The composer's drafts, one per conversation, written to the database off the interface
// thread. Saving only updates a map of pending drafts and wakes the writer thread, so typing
// never waits for the disk; one writing pass writes every draft pending when it starts.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <pthread.h>

#include "zb/base/error.hpp"
#include "zb/store/local_store.hpp"

namespace zb::backend {

inline constexpr std::size_t kMaxPendingDrafts = 200;
inline constexpr std::string_view kDraftKeyPrefix = "ui_chat_draft_";

// The database key of a conversation's draft.
std::string draft_key(std::string_view conversation_id);

// A channel of capacity one whose messages carry nothing: many wake-ups sent before the
// receiver looks count as one. Closing keeps a waiting wake-up for the receiver.
class WakeChannel {
 public:
  enum class Sent { sent, already_waiting, closed };

  Sent try_send();
  // Blocks until a wake-up waits (taking it: true) or the channel is closed and empty (false).
  bool receive();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false;
  bool closed_ = false;
};

class DraftWriter {
 public:
  // Writes one draft under its key; the product writes into `client_metadata`.
  using Write = std::function<Status(std::string_view key, std::string_view value)>;

  // Starts the writer thread by the client's thread rule; a refused thread throws
  // std::system_error.
  explicit DraftWriter(Write write);
  // Closes the wake-up channel and joins the thread: a wake-up still waiting gets one more
  // pass, so a draft saved just before is written.
  ~DraftWriter();
  DraftWriter(const DraftWriter&) = delete;
  DraftWriter& operator=(const DraftWriter&) = delete;

  // Takes the draft of `conversation_id` (used exactly as given) and wakes the writer. Refused
  // when 200 other conversations are pending or the writer has ended; a conversation already
  // pending is always replaced.
  bool queue_draft_write(const std::string& conversation_id, std::string value);
  // The draft accepted for `conversation_id` but not yet written.
  std::optional<std::string> pending_draft_value(std::string_view conversation_id) const;
  // True after a failed write until a pass leaves nothing pending.
  bool save_failed() const { return save_failed_.load(); }

 private:
  void run();
  void write_pending();

  Write write_;
  mutable std::mutex pending_mutex_;
  std::map<std::string, std::string, std::less<>> pending_;
  std::atomic<bool> save_failed_{false};
  WakeChannel wake_;
  pthread_t thread_;
};

// The writer of the device's database at `store`.
std::unique_ptr<DraftWriter> spawn_draft_writer(const store::LocalStore& store);

}  // namespace zb::backend
