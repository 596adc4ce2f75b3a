#include "platform/private_pulse_audio.hpp"

#include <chrono>
#include <thread>

#include "backend/platform/pulse_audio.hpp"

namespace zb::platform::testing {

PrivatePulseAudio::PrivatePulseAudio(std::uint32_t sample_rate, std::uint16_t channels) {
  const std::string folder = folder_.path().string();
  daemon_.emplace(
      std::vector<std::string>{
          "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
          "--disable-shm=yes", "--log-target=stderr",
          "--load=module-native-protocol-unix auth-anonymous=1 socket=" + folder + "/native",
          "--load=module-null-sink sink_name=zb_test_sink rate=" + std::to_string(sample_rate) +
              " channels=" + std::to_string(channels)},
      std::map<std::string, std::string>{{"HOME", folder},
                                         {"XDG_RUNTIME_DIR", folder},
                                         {"PULSE_RUNTIME_PATH", folder + "/runtime"},
                                         {"PULSE_STATE_PATH", folder + "/state"},
                                         {"PULSE_SERVER", ""},
                                         {"DBUS_SESSION_BUS_ADDRESS", ""},
                                         {"DISPLAY", ""}},
      folder_.path() / "daemon.log");
  if (!daemon_->started()) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline && daemon_->running()) {
    if (pulse_audio_host()->default_output() != nullptr) {
      started_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace zb::platform::testing
