// The toast layer over the recording presenter: what the sync loop hands over is shown as it
// is, and every toast gets a thread of its own while the caller goes on at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>

#include "platform/platform_doubles.hpp"
#include "platform/wav_file_audio.hpp"

namespace zb::platform::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(SystemNotification, ShowsEachToastAsItIsGiven) {
  const std::vector<sync::Toast> toasts = {
      {"Входящий звонок · Team", "Откройте Zembrik, чтобы ответить", true},
      {"Team", "привет <b>всем</b>", false},
      {"Team", "", false},
  };
  auto presenter = std::make_shared<RecordingToastPresenter>();
  ToastNotifier notifier(presenter, std::make_shared<WavFileAudio>());
  for (const sync::Toast& toast : toasts) notifier.show_toast(toast);
  const auto shown = presenter->wait_for(toasts.size(), seconds(5));
  ASSERT_EQ(shown.size(), toasts.size());
  // The threads run in any order.
  for (const sync::Toast& toast : toasts) {
    // Matching by the whole toast, with a count of exactly one, rules out a toast that is lost,
    // altered or shown twice.
    EXPECT_EQ(std::ranges::count(shown, toast, &RecordingToastPresenter::Shown::toast), 1)
        << toast.title << " / " << toast.body;
  }
}

TEST(SystemNotification, EveryToastRunsOnItsOwnThreadAndTheCallerDoesNotWait) {
  auto presenter = std::make_shared<RecordingToastPresenter>();
  // The hold comes before the first spawn, so no toast can finish while the spawning is timed. A
  // spawn that waited for its toast would get stuck here instead of returning quickly.
  presenter->hold();
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) spawn_system_notification(presenter, {"Team", "message"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(1));
  EXPECT_TRUE(presenter->wait_for(1, milliseconds(100)).empty());

  presenter->release();
  const auto shown = presenter->wait_for(3, seconds(5));
  ASSERT_EQ(shown.size(), 3u);
  std::set<std::thread::id> threads;
  for (const auto& one : shown) threads.insert(one.thread);
  // A thread id may be reused once its thread has ended. The hold kept all three toasts pending
  // together, so three different ids do mean three threads.
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(SystemNotification, ThePresenterOutlivesItsCaller) {
  // Only a weak pointer is kept outside the block, so that the test itself does not keep the
  // presenter alive.
  std::weak_ptr<RecordingToastPresenter> watched;
  {
    auto presenter = std::make_shared<RecordingToastPresenter>();
    watched = presenter;
    presenter->hold();
    ToastNotifier notifier(presenter, std::make_shared<WavFileAudio>());
    notifier.show_toast({"Team", "late"});
  }
  // The local pointer and the notifier are gone by now. The lock succeeds only if the pending
  // toast still owns the presenter.
  const auto presenter = watched.lock();
  ASSERT_NE(presenter, nullptr);
  presenter->release();
  EXPECT_EQ(presenter->wait_for(1, seconds(5)).size(), 1u);
}

}  // namespace
}  // namespace zb::platform::testing
