/*
 * Builds the session's flag handles: the first five point into the call's shared flags and each
 * keeps that whole object alive, the last two own fresh atomics.
 */
#include "webrtc_call/call_session.hpp"

namespace zb::call {

CallSessionFlags session_flags(const backend::SharedCallFlags& flags) {
  return {SharedFlag(flags, &flags->keep_running),
          SharedFlag(flags, &flags->local_muted),
          SharedFlag(flags, &flags->peer_speaking),
          SharedFlag(flags, &flags->call_connected),
          SharedFlag(flags, &flags->peer_muted),
          std::make_shared<std::atomic<bool>>(false),
          std::make_shared<std::atomic<bool>>(false)};
}

}  // namespace zb::call
