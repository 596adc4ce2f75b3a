#include "webrtc_call/audio_thread_guard.hpp"

#include <string>

#include "backend/logs/backend_log.hpp"

namespace zb::call {
namespace {

void end_call(const std::function<std::string()>& line, const SharedFlag& keep_running) noexcept {
  try {
    backend::write_log_line(line());
  } catch (...) {
    // Without memory for the line the call still ends; a lost log line is all it costs.
  }
  keep_running->store(false);
}

}  // namespace

void guard_audio_thread(std::string_view thread, const SharedFlag& keep_running,
                        const std::function<Status()>& body) noexcept {
  try {
    const Status status = body();
    if (status) return;
    end_call(
        [&] { return "WebRTC " + std::string(thread) + " stopped: " + status.error().to_string(); },
        keep_running);
  } catch (...) {
    end_call(
        [&] { return "WebRTC " + std::string(thread) + " panicked; ending only the call session"; },
        keep_running);
  }
}

}  // namespace zb::call
