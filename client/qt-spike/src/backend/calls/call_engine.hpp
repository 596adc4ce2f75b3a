#pragma once

// The seam between the call tasks and the call engine: what a task hands the engine to run
// one call, and the flags that the interface, the task and the engine share while it runs.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/wire/records/voice_and_call.hpp"

namespace zb::backend {

// The shared state of one call. The interface creates it when a call starts, clears
// `keep_running` to hang up and flips `local_muted`; the engine sets `call_connected` once the
// media path has connected and reports the peer's state in the last two.
struct CallFlags {
  std::atomic<bool> keep_running{true};
  std::atomic<bool> local_muted{false};
  std::atomic<bool> call_connected{false};
  std::atomic<bool> peer_speaking{false};
  std::atomic<bool> peer_muted{false};
};
using SharedCallFlags = std::shared_ptr<CallFlags>;

// The side of the call this device takes: the caller or the callee.
enum class CallRole { initiator, answerer };

// "initiator" or "answerer".
constexpr std::string_view call_role_text(CallRole role) {
  return role == CallRole::initiator ? "initiator" : "answerer";
}

// Everything the engine needs to run one call; it makes its own requests to `origin`.
struct CallSessionRequest {
  CallRole role = CallRole::initiator;
  std::string access_token;
  // Its `call_id`, `conversation_id` and `key` (which seals the signalling) are used.
  wire::CallOfferContent offer;
  std::string origin;
  SharedCallFlags flags;
  Uuid device_id;
  Uuid peer_device_id;
};

// One call's engine. A task runs the session on its own run time and destroys it afterwards.
class CallEngine {
 public:
  virtual ~CallEngine() = default;

  // Runs the whole call and returns when it has ended: when `keep_running` is cleared, or
  // when the call fails or is over. Sets `call_connected` when the media path connects.
  virtual boost::asio::awaitable<Status> run_call_session(CallSessionRequest request) = 0;

  // Destroys the session. After `run_call_session` has returned it holds nothing more, so
  // this releases nothing else.
  virtual void drop_call_session() = 0;
};

}  // namespace zb::backend
