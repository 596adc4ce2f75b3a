#pragma once

// The guard around a blocking audio thread of a call: whatever goes wrong in its body ends the
// call, never the process.

#include <functional>
#include <string_view>

#include "webrtc_call/call_media.hpp"
#include "zb/base/error.hpp"

namespace zb::call {

// Runs `body`. A normal return touches nothing. An error is logged as "WebRTC <thread> stopped:
// " + its text, an exception thrown out of the body as "WebRTC <thread> panicked; ending only
// the call session"; both then clear `keep_running`, which ends the call session.
void guard_audio_thread(std::string_view thread, const SharedFlag& keep_running,
                        const std::function<Status()>& body) noexcept;

}  // namespace zb::call
