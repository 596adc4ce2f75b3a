#pragma once

// The call tasks: a call is offered, answered, rejected and hung up with end-to-end encrypted
// events of its conversation, queued through the roster fan-out and sent with an outbox pass;
// the two sides of a call then run the call engine on the task's own run time until it ends.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "backend/calls/call_engine.hpp"
#include "backend/runtime/task_input.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"
#include "zb/base/uuid.hpp"
#include "zb/wire/records/voice_and_call.hpp"

namespace zb::backend {

// What a worker hands a call task besides the common input; the task owns it.
struct CallTaskInputs : TaskInput {
  Uuid peer_device_id;
};

// Success, or the outermost message of the error that stopped the task.
using CallTaskResult = std::expected<void, std::string>;

// Queues one control of `offer`'s call for every device of the conversation's verified
// delivery roster and runs one outbox pass. Success once the control is queued and the pass
// returned, whatever became of its rows: a control that did not go out leaves with a later
// pass. `offer` is borrowed and must outlive the task.
boost::asio::awaitable<CallTaskResult> send_call_control(
    CallTaskInputs inputs, const wire::CallOfferContent& offer, wire::CallControlAction action,
    const Clock& clock = SystemClock::instance(), RandomSource& random = SystemRandom::instance());

// The caller's side: sends `offer` unchanged as an event of content kind "call_offer" in
// `conversation_id`, then runs the engine as the initiator and ends with the session's
// result. No session runs when the outbox pass handed the offer back (the server refused it,
// the network failed) or stopped at a refused authorization: the task fails with the reason
// the row keeps, and the queued offer still leaves with a later pass.
boost::asio::awaitable<CallTaskResult> start_call_session(
    CallTaskInputs inputs, wire::CallOfferContent offer, SharedCallFlags flags,
    Uuid conversation_id, CallEngine& engine, const Clock& clock = SystemClock::instance(),
    RandomSource& random = SystemRandom::instance());

// The callee's side: sends the control "answer" for the received `offer` in the offer's
// conversation, then runs the engine as the answerer, under the same rule as the caller's.
boost::asio::awaitable<CallTaskResult> answer_call_session(
    CallTaskInputs inputs, wire::CallOfferContent offer, SharedCallFlags flags, CallEngine& engine,
    const Clock& clock = SystemClock::instance(), RandomSource& random = SystemRandom::instance());

}  // namespace zb::backend
