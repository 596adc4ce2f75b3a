/*
 * Plays queued buffers on a separate thread. Callers change the queue, gain and flags under mutex_
 * and signal changed_; run() wakes, lets play_front() write chunks, and drains the sink once the
 * queue is empty. The lock is released around sink calls, so callers are not held up by a blocking
 * write.
 */
#include "backend/platform/queued_player.hpp"

#include <algorithm>

#include "zb/net/thread_start.hpp"

namespace zb::platform {

void apply_gain(std::span<float> samples, float gain) {
  for (float& sample : samples) sample = std::clamp(sample * gain, -1.0F, 1.0F);
}

QueuedPlayer::QueuedPlayer(AudioFormat format, std::unique_ptr<PcmSink> sink)
    : chunk_samples_(std::max<std::size_t>(1, format.sample_rate / 100) *
                     std::max<std::size_t>(1, format.channels)),
      sink_(std::move(sink)) {
  // Started last, because run() uses the other members at once. 48000 Hz stereo gives chunks of
  // 480 * 2 = 960 samples.
  thread_ = net::start_thread([this] { run(); });
}

QueuedPlayer::~QueuedPlayer() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // A write or drain in progress finishes first; the sink is destroyed only after the thread has
  // ended.
  pthread_join(thread_, nullptr);
}

void QueuedPlayer::append(std::vector<float> samples) {
  {
    const std::lock_guard lock(mutex_);
    if (failed_) return;
    queue_.push_back(std::move(samples));
  }
  changed_.notify_all();
}

std::size_t QueuedPlayer::queued_buffers() const {
  const std::lock_guard lock(mutex_);
  return queue_.size();
}

void QueuedPlayer::clear() {
  {
    const std::lock_guard lock(mutex_);
    queue_.clear();
    // Tells play_front() that its front buffer is gone, even if new ones were appended meanwhile.
    ++clears_;
  }
  changed_.notify_all();
}

void QueuedPlayer::set_gain(float gain) {
  const std::lock_guard lock(mutex_);
  gain_ = gain;
}

bool QueuedPlayer::wait_until_played() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: the last chunks may still be sounding until the drain is done.
  changed_.wait(lock, [this] { return failed_ || (queue_.empty() && drained_); });
  return !failed_;
}

void QueuedPlayer::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock,
                  [this] { return stopping_ || (!failed_ && (!queue_.empty() || !drained_)); });
    if (stopping_) return;
    if (!queue_.empty()) {
      if (!play_front(lock)) return;
      continue;
    }
    lock.unlock();
    const bool drained = sink_->drain();
    lock.lock();
    drained_ = true;
    failed_ = !drained;
    changed_.notify_all();
    if (failed_) return;
  }
}

// Plays the front buffer chunk by chunk and then drops it; false when the sink failed.
bool QueuedPlayer::play_front(std::unique_lock<std::mutex>& lock) {
  const std::uint64_t clears = clears_;
  std::vector<float> chunk;
  std::size_t offset = 0;
  while (true) {
    // Checked after every relock and before front() is used, since clear() may have emptied the
    // queue during the write.
    if (stopping_ || clears_ != clears) return true;
    const std::vector<float>& front = queue_.front();
    if (offset >= front.size()) break;
    const std::size_t count = std::min(chunk_samples_, front.size() - offset);
    chunk.assign(front.begin() + static_cast<std::ptrdiff_t>(offset),
                 front.begin() + static_cast<std::ptrdiff_t>(offset + count));
    const float gain = gain_;
    drained_ = false;
    lock.unlock();
    apply_gain(chunk, gain);
    const bool written = sink_->write(chunk);
    lock.lock();
    if (!written) {
      failed_ = true;
      queue_.clear();
      changed_.notify_all();
      return false;
    }
    offset += count;
  }
  queue_.pop_front();
  changed_.notify_all();
  return true;
}

}  // namespace zb::platform
