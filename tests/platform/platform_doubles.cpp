/*
 * Records toasts and consent checks under a mutex, so a test can read them from another thread. A
 * toast passes through show(), which blocks while held, then wakes wait_for() once stored. A
 * consent check takes the front of the queue that script() fills, and its callback runs before
 * require_windows_hello() returns.
 */
#include "platform/platform_doubles.hpp"

#include <gtest/gtest.h>

namespace zb::platform::testing {

void RecordingToastPresenter::show(const sync::Toast& toast) {
  std::unique_lock lock(mutex_);
  // The wait gives up the mutex, so hold(), release() and wait_for() still work while a show is
  // blocked.
  changed_.wait(lock, [&] { return !held_; });
  shown_.push_back({toast, std::this_thread::get_id()});
  changed_.notify_all();
}

void RecordingToastPresenter::hold() {
  const std::lock_guard lock(mutex_);
  held_ = true;
}

void RecordingToastPresenter::release() {
  const std::lock_guard lock(mutex_);
  held_ = false;
  changed_.notify_all();
}

std::vector<RecordingToastPresenter::Shown> RecordingToastPresenter::wait_for(
    std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // A timeout is no error here: the caller gets the shorter list and must check its size.
  changed_.wait_for(lock, timeout, [&] { return shown_.size() >= count; });
  return shown_;
}

void ScriptedConsentGate::script(Answer answer, std::string detail) {
  const std::lock_guard lock(mutex_);
  answers_.emplace_back(answer, std::move(detail));
}

ConsentResult ScriptedConsentGate::next_answer(std::string_view prompt) {
  const std::lock_guard lock(mutex_);
  prompts_.emplace_back(prompt);
  if (answers_.empty()) {
    ADD_FAILURE() << "the presence gate was asked without a scripted answer: " << prompt;
    return std::unexpected(std::string(kConsentUnavailable));
  }
  // Moved out first, since pop_front() destroys the element.
  const auto [answer, detail] = std::move(answers_.front());
  answers_.pop_front();
  switch (answer) {
    case Answer::verified:
      return {};
    case Answer::not_verified:
      return std::unexpected(std::string(kConsentNotVerified));
    case Answer::unavailable:
      return std::unexpected(std::string(kConsentUnavailable));
    case Answer::availability_failed:
      return std::unexpected(std::string(kConsentAvailabilityFailed) + detail);
    case Answer::verification_failed:
      return std::unexpected(std::string(kConsentVerificationFailed) + detail);
  }
  return std::unexpected(std::string(kConsentUnavailable));
}

void ScriptedConsentGate::require_windows_hello(std::string_view prompt, ConsentAnswer answer) {
  // next_answer() has released the mutex by now, so the callback may call script() or prompts().
  answer(next_answer(prompt));
}

std::vector<std::string> ScriptedConsentGate::prompts() const {
  const std::lock_guard lock(mutex_);
  return prompts_;
}

}  // namespace zb::platform::testing
