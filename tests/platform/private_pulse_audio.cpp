#include "platform/private_pulse_audio.hpp"

#include <chrono>
#include <thread>
#include <vector>


namespace zb::platform::testing {

namespace {

constexpr const char* kSink = "zb_test_sink";

// What `pactl` with `arguments` prints for the server that PULSE_SERVER names; nothing when
// it failed.
std::optional<std::string> control(const test::TempDir& folder,
                                   std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "pactl");
  test::ChildProcess pactl(std::move(arguments), {}, folder.path() / "pactl.out");
  const auto status = pactl.wait_for(std::chrono::seconds(10));
  if (!status || *status != 0) return std::nullopt;
  return pactl.output();
}

// Asks `pactl` again until `holds` is true of its output, at most 10 seconds.
template <class Holds>
bool poll_control(const test::TempDir& folder, const std::vector<std::string>& arguments,
                  Holds&& holds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto output = control(folder, arguments);
    if (output && holds(*output)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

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
  // Asked from another process: this one's PulseAudio client library recycles the operations
  // of every connection it made, so a leak of a later client (Qt Multimedia's device list)
  // would be reported with the stack of this wait.
  started_ = poll_control(folder_, {"list", "short", "sinks"}, [](const std::string& sinks) {
    return sinks.find(kSink) != std::string::npos;
  });
}

bool PrivatePulseAudio::wait_for_recording() const {
  return poll_control(folder_, {"list", "short", "source-outputs"},
                      [](const std::string& outputs) { return !outputs.empty(); });
}

bool PrivatePulseAudio::suspend_sink(bool suspended) const {
  if (!control(folder_, {"suspend-sink", kSink, suspended ? "1" : "0"})) return false;
  // The monitor's line in the list of sources names its state.
  return poll_control(folder_, {"list", "short", "sources"}, [&](const std::string& sources) {
    for (const std::string& line : test::lines_of(sources)) {
      if (line.find(std::string(kSink) + ".monitor") == std::string::npos) continue;
      return (line.find("SUSPENDED") != std::string::npos) == suspended;
    }
    return false;
  });
}

}  // namespace zb::platform::testing
