#pragma once

// Doubles of the platform layers for the tests of their callers: a toast presenter that
// records what it is asked to show, and a presence gate that answers as the test scripts.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/platform/consent_gate.hpp"
#include "backend/platform/system_notification.hpp"

namespace zb::platform::testing {

// Records every toast with the thread that showed it. While held, each show waits until it
// is released, so a test can see that nobody waits for the desktop.
class RecordingToastPresenter final : public ToastPresenter {
 public:
  struct Shown {
    sync::Toast toast;
    std::thread::id thread;
  };

  void show(const sync::Toast& toast) override;

  void hold();
  void release();
  // Waits up to `timeout` until `count` toasts were shown; what was shown by then.
  std::vector<Shown> wait_for(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool held_ = false;
  std::vector<Shown> shown_;
};

// Answers each check at once with the next scripted answer and records its prompt. A check
// without a scripted answer fails the running test and answers "unavailable".
class ScriptedConsentGate final : public ConsentGate {
 public:
  enum class Answer {
    verified,
    not_verified,
    unavailable,
    availability_failed,
    verification_failed
  };

  // `detail` follows the failure texts of the two failed answers.
  void script(Answer answer, std::string detail = "scripted failure");
  void require_windows_hello(std::string_view prompt, ConsentAnswer answer) override;
  std::vector<std::string> prompts() const;

 private:
  ConsentResult next_answer(std::string_view prompt);

  mutable std::mutex mutex_;
  std::deque<std::pair<Answer, std::string>> answers_;
  std::vector<std::string> prompts_;
};

}  // namespace zb::platform::testing
