#pragma once

// The capture and playback bodies of one call, counted while they run, so that the session
// that started them can wait for them to return before it ends. A body that outlived its
// session would release its queue's end (and with it wake a task of the run time) while the
// worker drops that run time.

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace zb::call {

class AudioBodies {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;
  };

 public:
  // Held by one body from its start to its return, its queue's end released first.
  class Running {
   public:
    explicit Running(std::shared_ptr<State> state);
    Running(Running&&) noexcept = default;
    Running& operator=(Running&&) = delete;
    ~Running();

   private:
    std::shared_ptr<State> state_;
  };

  Running started();
  std::size_t running() const;

  // Returns once no body runs, letting the run time go on meanwhile (it polls every 5 ms: the
  // bodies return on a thread of their own and cannot wake a task of the run time safely).
  boost::asio::awaitable<void> all_returned() const;

  // Blocks the calling thread until no body runs.
  void wait_blocking() const;

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The bodies of one call, by kind.
struct CallAudioBodies {
  AudioBodies capture;
  AudioBodies playback;
};

}  // namespace zb::call
