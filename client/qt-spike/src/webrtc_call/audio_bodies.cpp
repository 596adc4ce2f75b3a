/*
 * Counts running audio bodies through a token: started adds one and hands out a Running, whose
 * destructor takes it off again. Tokens share ownership of the state, so a body may finish after
 * its AudioBodies is gone. The count is touched only under the mutex.
 */
#include "webrtc_call/audio_bodies.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

namespace zb::call {

AudioBodies::Running::Running(std::shared_ptr<State> state) : state_(std::move(state)) {}

AudioBodies::Running::~Running() {
  // A moved-from token holds no state, so each start is subtracted once.
  if (!state_) return;
  const std::lock_guard lock(state_->mutex);
  --state_->running;
  state_->changed.notify_all();
}

AudioBodies::Running AudioBodies::started() {
  const std::lock_guard lock(state_->mutex);
  ++state_->running;
  return Running(state_);
}

std::size_t AudioBodies::running() const {
  const std::lock_guard lock(state_->mutex);
  return state_->running;
}

boost::asio::awaitable<void> AudioBodies::all_returned() const {
  boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
  while (running() > 0) {
    poll.expires_after(std::chrono::milliseconds(5));
    co_await poll.async_wait(boost::asio::use_awaitable);
  }
}

void AudioBodies::wait_blocking() const {
  std::unique_lock lock(state_->mutex);
  // The predicate is checked before sleeping, so with no body running this returns at once.
  state_->changed.wait(lock, [this] { return state_->running == 0; });
}

}  // namespace zb::call
