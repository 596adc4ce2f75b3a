#pragma once

// A sound server of the test's own: a PulseAudio daemon on a private socket and runtime
// folder with one null sink as default sink, whose monitor is the default source. While it
// lives, PULSE_SERVER points this process's clients at it.

#include <cstdint>
#include <optional>
#include <string>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace zb::platform::testing {

class PrivatePulseAudio {
 public:
  // The null sink runs at `sample_rate` with `channels`; started() says whether the server
  // answered in time.
  explicit PrivatePulseAudio(std::uint32_t sample_rate = 48'000, std::uint16_t channels = 2);
  PrivatePulseAudio(const PrivatePulseAudio&) = delete;
  PrivatePulseAudio& operator=(const PrivatePulseAudio&) = delete;

  bool started() const { return started_; }
  std::string log() const { return daemon_ ? daemon_->output() : std::string(); }

  // Waits until a client records from the server, at most 10 seconds.
  bool wait_for_recording() const;
  // Suspends the null sink, and with it its monitor, which then stays connected but delivers
  // nothing; or resumes it. Returns once the server reports the new state, false when it did
  // not within 10 seconds.
  bool suspend_sink(bool suspended) const;

 private:
  test::TempDir folder_;
  std::string server_ = "unix:" + (folder_.path() / "native").string();
  test::ScopedEnv server_setting_{"PULSE_SERVER", server_};
  std::optional<test::ChildProcess> daemon_;
  bool started_ = false;
};

}  // namespace zb::platform::testing
