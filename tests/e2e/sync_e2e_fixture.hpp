#pragma once

// Freshly activated accounts on the real devserver, each running the real sync thread with the
// store's pending uploads behind its upload step, and recording doubles of what the thread
// posts to the interface and of the toasts and sounds.

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_accounts.hpp"
#include "store/store_test_support.hpp"
#include "zb/base/clock.hpp"
#include "zb/sync/sync_thread.hpp"
#include "zb/sync/upload_pass.hpp"

namespace zb::e2e {

using std::chrono::milliseconds;

// Every post as one line ("result|<status>", "offline|<text>", "followup|<token>",
// "e2ee_activated", "e2ee_init_failed", "trust_unavailable"); every end-of-pass post is
// accepted, as a live interface would.
class RecordedPosts final : public sync::SyncPosts {
 public:
  bool sync_result(std::string status, bool) override {
    add("result|" + status);
    return true;
  }
  void sync_offline(std::string status) override { add("offline|" + status); }
  void sync_followup(std::string access_token) override { add("followup|" + access_token); }
  void e2ee_activated() override { add("e2ee_activated"); }
  void e2ee_init_failed() override { add("e2ee_init_failed"); }
  void trust_unavailable() override { add("trust_unavailable"); }

  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits up to `timeout` until a post starting with `prefix` arrived after the first `skip`.
  std::optional<std::string> wait_for(std::string_view prefix, std::size_t skip,
                                      milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    arrived_.wait_for(lock, timeout, [&] {
      for (std::size_t i = skip; i < lines_.size(); ++i) {
        if (lines_[i].starts_with(prefix)) found = lines_[i];
      }
      return found.has_value();
    });
    return found;
  }
  // The sums of "received" and "decrypted" over every end-of-pass status that counted.
  std::pair<std::uint64_t, std::uint64_t> received_and_decrypted() const {
    std::pair<std::uint64_t, std::uint64_t> sums{0, 0};
    for (const std::string& line : lines()) {
      sums.first += count_after(line, "получено ");
      sums.second += count_after(line, "расшифровано ");
    }
    return sums;
  }

 private:
  // The number that follows `label` in a status line; 0 where the label is missing.
  static std::uint64_t count_after(std::string_view line, std::string_view label) {
    const auto at = line.find(label);
    if (at == std::string_view::npos) return 0;
    std::uint64_t number = 0;
    const char* begin = line.data() + at + label.size();
    std::from_chars(begin, line.data() + line.size(), number);
    return number;
  }

  void add(std::string line) {
    const std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    arrived_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> lines_;
};

class RecordedNotifier final : public sync::Notifier {
 public:
  void show_toast(sync::Toast toast) override {
    const std::lock_guard lock(mutex_);
    toasts_.push_back(std::move(toast));
  }
  void play_sound(std::string_view) override {}

  std::vector<sync::Toast> toasts() const {
    const std::lock_guard lock(mutex_);
    return toasts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<sync::Toast> toasts_;
};

// One account with its sync thread. The thread refers to the members, so the object stays put.
class SyncedAccount {
 public:
  explicit SyncedAccount(E2eAccount account) : account_(std::move(account)) {}
  SyncedAccount(const SyncedAccount&) = delete;
  SyncedAccount& operator=(const SyncedAccount&) = delete;
  ~SyncedAccount() { stop(); }

  // A new sync thread, as the interface starts one: the token is used only when no session is
  // stored.
  void start(std::string access_token) {
    stop();
    thread_ = std::make_unique<sync::SyncThread>(
        sync::SyncInputs{std::move(access_token), account_.store, window_visible_,
                         account_.device_id, account_.state_key},
        sync::SyncServices{account_.origin, *account_.credentials, SystemClock::instance(),
                           sleeper_, posts_, notifier_, uploads_, random_});
  }
  void stop() {
    if (thread_) thread_->stop();
    thread_.reset();
  }
  bool finished() const { return thread_ && thread_->finished(); }

  const E2eAccount& account() const { return account_; }
  E2eAccount& account() { return account_; }
  RecordedPosts& posts() { return posts_; }
  const RecordedNotifier& notifier() const { return notifier_; }
  const std::filesystem::path& db() const { return account_.store.path; }

 private:
  E2eAccount account_;
  RecordedPosts posts_;
  RecordedNotifier notifier_;
  sync::PendingUploads uploads_;
  Sleeper sleeper_ = steady_sleep;
  std::shared_ptr<std::atomic<bool>> window_visible_ = std::make_shared<std::atomic<bool>>(true);
  SystemRandom random_;
  std::unique_ptr<sync::SyncThread> thread_;
};

// Polls `ready` every 20 ms until it holds or `timeout` passed; the time it took, or none.
inline std::optional<milliseconds> wait_until(const std::function<bool()>& ready,
                                              milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    const auto waited =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    if (ready()) return waited;
    if (waited > timeout) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// Whether the account's store holds `conversation`, as its sync loop's discovery stores it:
// a device sends in a conversation only once it knows its members.
inline bool knows_conversation(const std::filesystem::path& db, const Uuid& conversation) {
  return !store::testing::query(db, "SELECT 1 FROM local_conversation_members WHERE "
                                    "conversation_id = '" + conversation.to_string() + "'")
              .empty();
}

// The number of rows a count query yields, straight from SQLite.
inline std::uint64_t count_rows(const std::filesystem::path& db, const std::string& sql) {
  const auto rows = store::testing::query(db, sql);
  return rows.empty() ? 0 : std::stoull(rows.front().front());
}

}  // namespace zb::e2e
