#pragma once

// A scripted call engine, and the scripted call tasks that run it: the tasks record what they
// would send and to whom, and the engine connects, reports the peer and ends a session as the
// test scripts it.

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/calls/call_signalling.hpp"
#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/wire/records/voice_and_call.hpp"

namespace zb::bridge {

// One event a scripted task sent: its content kind, the device it went to and its call.
struct SentCallEvent {
  std::string kind;
  Uuid peer_device;
  Uuid conversation_id;
};

class CallScript {
 public:
  // What the engine reports while a session runs.
  std::atomic<bool> connect{false};
  std::atomic<bool> peer_speaking{false};
  std::atomic<bool> peer_muted{false};

  // Ends the running session with `error` (empty: success), or with a fault.
  void finish(std::string error) {
    const std::lock_guard lock(mutex_);
    end_ = std::move(error);
  }
  void fault() { faulted_ = true; }

  // Back to a fresh script, for the next call of a table.
  void reset() {
    connect = peer_speaking = peer_muted = false;
    faulted_ = false;
    const std::lock_guard lock(mutex_);
    end_.reset();
    sent_.clear();
  }

  void record(std::string kind, const Uuid& peer, const Uuid& conversation) {
    const std::lock_guard lock(mutex_);
    sent_.push_back({std::move(kind), peer, conversation});
  }
  std::vector<SentCallEvent> sent() const {
    const std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::string> sent_kinds() const {
    std::vector<std::string> kinds;
    for (const SentCallEvent& event : sent()) kinds.push_back(event.kind);
    return kinds;
  }

  // The session: until `keep_running` is cleared or the script ends it.
  boost::asio::awaitable<Status> run(const backend::CallSessionRequest& request) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    backend::CallFlags& flags = *request.flags;
    while (flags.keep_running && !ended() && !faulted_) {
      if (connect) flags.call_connected = true;
      flags.peer_speaking = peer_speaking.load();
      flags.peer_muted = peer_muted.load();
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (faulted_) throw std::runtime_error("scripted fault inside the session");
    const std::lock_guard lock(mutex_);
    if (end_ && !end_->empty()) co_return std::unexpected(Error(*end_));
    co_return Status{};
  }

 private:
  bool ended() const {
    const std::lock_guard lock(mutex_);
    return end_.has_value();
  }

  mutable std::mutex mutex_;
  std::optional<std::string> end_;
  std::atomic<bool> faulted_{false};
  std::vector<SentCallEvent> sent_;
};

class ScriptedEngine final : public backend::CallEngine {
 public:
  explicit ScriptedEngine(CallScript& script) : script_(script) {}
  boost::asio::awaitable<Status> run_call_session(backend::CallSessionRequest request) override {
    co_return co_await script_.run(request);
  }
  void drop_call_session() override {}

 private:
  CallScript& script_;
};

// The call tasks' part the bridge relies on: the event is sent, then the engine runs.
inline boost::asio::awaitable<backend::CallTaskResult> scripted_session(
    CallScript* script, std::string kind, backend::CallTaskInputs inputs,
    wire::CallOfferContent offer, backend::SharedCallFlags flags, backend::CallRole role,
    backend::CallEngine& engine) {
  script->record(std::move(kind), inputs.peer_device_id, offer.conversation_id);
  // Named: g++ 12 destroys a braced temporary argument of an awaited call twice.
  backend::CallSessionRequest request{role,  inputs.access_token, offer, inputs.origin,
                                      flags, inputs.device_id,    inputs.peer_device_id};
  auto status = co_await engine.run_call_session(std::move(request));
  if (!status) co_return std::unexpected(status.error().outermost_phrase());
  co_return backend::CallTaskResult{};
}

inline boost::asio::awaitable<backend::CallTaskResult> scripted_control(
    CallScript* script, backend::CallTaskInputs inputs, wire::CallOfferContent offer,
    wire::CallControlAction action) {
  script->record(std::string(wire::call_control_content_kind(action)), inputs.peer_device_id,
                 offer.conversation_id);
  co_return backend::CallTaskResult{};
}

}  // namespace zb::bridge
