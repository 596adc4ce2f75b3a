#pragma once

// A backend whose calls run on scripted call tasks and a scripted engine: the tasks record
// what they would send and to whom, and the engine connects, reports the peer and ends a
// session as the test scripts it.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/conversation_fixture.hpp"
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

class CallFixture : public ConversationFixture {
 protected:
  void SetUp() override {
    ConversationFixture::SetUp();
    environment_.call_engine = [this] { return std::make_unique<ScriptedEngine>(script_); };
    environment_.tasks.start_call_session =
        [this](backend::CallTaskInputs inputs, wire::CallOfferContent offer,
               backend::SharedCallFlags flags, Uuid, backend::CallEngine& engine, const Clock&,
               RandomSource&) {
          return scripted_session(&script_, "call_offer", std::move(inputs), std::move(offer),
                                  std::move(flags), backend::CallRole::initiator, engine);
        };
    environment_.tasks.answer_call_session =
        [this](backend::CallTaskInputs inputs, wire::CallOfferContent offer,
               backend::SharedCallFlags flags, backend::CallEngine& engine, const Clock&,
               RandomSource&) {
          return scripted_session(&script_, "call_answer", std::move(inputs), std::move(offer),
                                  std::move(flags), backend::CallRole::answerer, engine);
        };
    environment_.tasks.send_call_control =
        [this](backend::CallTaskInputs inputs, const wire::CallOfferContent& offer,
               wire::CallControlAction action, const Clock&, RandomSource&) {
          return scripted_control(&script_, std::move(inputs), offer, action);
        };
    install_backend_environment(environment_);
  }

  // A backend with a session, its key and kChat, the direct chat with kPeer, selected.
  std::unique_ptr<ChatBackend> signed_in() {
    add_chat(kChat, "Боб", kPeer, 10);
    auto backend = start();
    ChatBackendState& state = backend->backend_state();
    state.access_token = "token";
    state.pickle_key = net::PickleKey{};
    backend->setDevice_id(q(kDevice.to_string()));
    return backend;
  }

  static std::string offer_json(const wire::CallOfferContent& offer) {
    std::string out;
    wire::write_call_offer_content(out, offer);
    return out;
  }
  static std::string control_json(const wire::CallOfferContent& offer,
                                  wire::CallControlAction action) {
    std::string out;
    wire::write_call_control_content(out, {1, offer.call_id, offer.conversation_id, action});
    return out;
  }
  static wire::CallOfferContent offer_in(const Uuid& chat, std::int64_t issued_at_ms,
                                         std::int64_t lifetime_ms = 60000) {
    return {1, id("c0000000-0000-4000-8000-000000000001"), chat, "a2V5",
            issued_at_ms, issued_at_ms + lifetime_ms};
  }

  // Waits until the call's worker has posted its outcome.
  static bool call_ends(ChatBackend& backend) {
    return test::spin_until([&] { return !backend.call_active(); });
  }

  CallScript script_;
};

}  // namespace zb::bridge
