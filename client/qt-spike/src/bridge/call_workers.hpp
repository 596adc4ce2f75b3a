#pragma once

// The worker threads of a call: the two that run a call's session to its end and turn how it
// ended into the phase the interface shows, and the one that sends a call control and lets
// its result go.

#include <functional>
#include <string>
#include <string_view>

#include "backend/calls/call_engine.hpp"
#include "backend/calls/call_signalling.hpp"
#include "bridge/post_guard.hpp"
#include "zb/base/uuid.hpp"
#include "zb/wire/records/voice_and_call.hpp"

namespace zb::bridge {

// What a finished call shows: the phase ("ended", "missed" or an error class) with its texts.
struct CallOutcome {
  std::string call_detail;
  std::string status;
  std::string call_phase;
};

// The outcome of a call that failed with `error`: the humanized class and sentence, and the
// error text itself after "Ошибка звонка: ".
CallOutcome failed_call_outcome(std::string_view error);

// Applies a finished call on the interface thread.
using CallOutcomeApply = std::function<void(ChatBackend&, CallOutcome)>;

// Sends `offer` and runs the call as the caller. The call ended when the session returns:
// "ended" when `flags` saw the call connect, "missed" when it never did.
void start_dialing_worker(QtThreadHandle handle, backend::CallTaskInputs inputs,
                          wire::CallOfferContent offer, backend::SharedCallFlags flags,
                          Uuid conversation_id, CallOutcomeApply apply);

// Answers the peer's `offer` and runs the call as the callee; a session that returns ended.
void start_answering_worker(QtThreadHandle handle, backend::CallTaskInputs inputs,
                            wire::CallOfferContent offer, backend::SharedCallFlags flags,
                            CallOutcomeApply apply);

// Sends `action` for `offer`'s call; nothing is posted, whatever became of it.
void start_call_control_worker(backend::CallTaskInputs inputs, wire::CallOfferContent offer,
                               wire::CallControlAction action);

}  // namespace zb::bridge
