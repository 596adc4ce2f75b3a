#pragma once

// The AudioPlayer of every output: a thread of its own takes the queued buffers in order and
// writes them to a sink in chunks of 10 ms, so a clear or a release takes effect within one
// chunk.

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "backend/platform/audio_devices.hpp"

namespace zb::platform {

// Where a player's samples go. Both calls block; false when the stream has failed.
class PcmSink {
 public:
  virtual ~PcmSink() = default;
  virtual bool write(std::span<const float> samples) = 0;
  // Returns once everything written has been sounded.
  virtual bool drain() = 0;
};

// Multiplies by `gain` and holds the result in -1.0..1.0.
void apply_gain(std::span<float> samples, float gain);

class QueuedPlayer final : public AudioPlayer {
 public:
  // Throws std::system_error when the system refuses the player's thread.
  QueuedPlayer(AudioFormat format, std::unique_ptr<PcmSink> sink);
  ~QueuedPlayer() override;
  QueuedPlayer(const QueuedPlayer&) = delete;
  QueuedPlayer& operator=(const QueuedPlayer&) = delete;

  void append(std::vector<float> samples) override;
  std::size_t queued_buffers() const override;
  void clear() override;
  void set_gain(float gain) override;
  bool wait_until_played() override;

 private:
  void run();
  bool play_front(std::unique_lock<std::mutex>& lock);

  const std::size_t chunk_samples_;
  std::unique_ptr<PcmSink> sink_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<float>> queue_;
  float gain_ = 1.0F;
  bool drained_ = true;  // nothing written since the last drain
  bool failed_ = false;
  bool stopping_ = false;
  std::uint64_t clears_ = 0;
  pthread_t thread_{};
};

}  // namespace zb::platform
