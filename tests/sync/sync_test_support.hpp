#pragma once

// Doubles of the sync thread's outside world: the posts to the interface, the toasts and
// sounds, and a sleeper that records every wait and sleeps a thousandth of it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/net_log_capture.hpp"
#include "zb/sync/new_event_notifications.hpp"
#include "zb/sync/sync_posts.hpp"
#include "zb/sync/sync_wakeup.hpp"
#include "zb/sync/upload_pass.hpp"

namespace zb::sync::testing {

// Every post as one line ("result|<status>|online", "offline|<text>", "followup|<token>",
// "e2ee_activated", "e2ee_init_failed", "trust_unavailable"). The end-of-pass post is accepted
// `accepted_results` times; the next one fails as if the interface were gone.
class RecordingPosts final : public SyncPosts {
 public:
  explicit RecordingPosts(int accepted_results = 1) : accepted_results_(accepted_results) {}

  bool sync_result(std::string status, bool online) override {
    add("result|" + status + (online ? "|online" : "|offline"));
    const std::lock_guard lock(mutex_);
    return accepted_results_-- > 0;
  }
  void sync_offline(std::string status) override { add("offline|" + status); }
  void sync_followup(std::string access_token) override { add("followup|" + access_token); }
  void e2ee_activated() override { add("e2ee_activated"); }
  void e2ee_init_failed() override { add("e2ee_init_failed"); }
  void trust_unavailable() override { add("trust_unavailable"); }

  std::vector<std::string> posts() const {
    const std::lock_guard lock(mutex_);
    return posts_;
  }
  // Waits up to `timeout` until at least `count` posts arrived.
  bool wait_for_posts(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return posts_.size() >= count; });
  }

 private:
  void add(std::string line) {
    const std::lock_guard lock(mutex_);
    posts_.push_back(std::move(line));
    arrived_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> posts_;
  int accepted_results_;
};

class RecordingNotifier final : public Notifier {
 public:
  void show_toast(Toast toast) override { toasts.push_back(std::move(toast)); }
  void play_sound(std::string_view kind) override { sounds.emplace_back(kind); }

  std::vector<Toast> toasts;
  std::vector<std::string> sounds;
};

// An upload step with nothing queued: it processes nothing and sends nothing.
class NoPendingUploads final : public UploadPass {
 public:
  boost::asio::awaitable<Result<std::uint64_t>> process(const net::ApiClient&, std::int64_t,
                                                        std::uint32_t) override {
    co_return 0;
  }
};

// Records each requested duration and sleeps a thousandth of it on a real timer, so that a
// wait can still be cut short by a wake-up and the order of events stays as in real time.
class RecordingSleeper {
 public:
  // The sleeper seam over this recorder, which must outlive it.
  Sleeper sleeper() {
    return [this](std::chrono::milliseconds duration) { return sleep(duration); };
  }

  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) {
    {
      const std::lock_guard lock(mutex_);
      sleeps_.push_back(duration);
    }
    co_await steady_sleep(duration / 1000);
  }

  std::vector<std::chrono::milliseconds> sleeps() const {
    const std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

using LogCapture = test::NetLogCapture;

}  // namespace zb::sync::testing
