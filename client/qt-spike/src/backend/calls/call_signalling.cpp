#include "backend/calls/call_signalling.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "zb/delivery/identity_publication.hpp"
#include "zb/delivery/outbox_sender.hpp"
#include "zb/delivery/roster_fanout.hpp"
#include "zb/store/outbox.hpp"

namespace zb::backend {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kOfferContentKind = "call_offer";

std::unexpected<std::string> failed(const Error& error) {
  return std::unexpected(error.outermost_phrase());
}

// One call event that was queued, and what the outbox pass after it reported.
struct SentCallEvent {
  Uuid client_event_id;
  delivery::OutboxSendReport report;
};
using SendOutcome = std::expected<SentCallEvent, std::string>;

// Publishes the identity keys, queues `body` for every device of the conversation's roster
// (which must list the peer) and runs one outbox pass with a quick client of its own.
asio::awaitable<SendOutcome> send_call_event(const CallTaskInputs& inputs,
                                             const net::ApiClient& client,
                                             const Uuid& conversation_id,
                                             std::string_view content_kind, std::string body,
                                             const Clock& clock, RandomSource& random) {
  if (auto published = co_await delivery::publish_identity_keys(client, random); !published) {
    co_return failed(published.error());
  }
  const std::int64_t now_ms = now_unix_ms(clock);
  const Uuid client_event_id = Uuid::random(random);
  delivery::OutgoingContent content{conversation_id, client_event_id, std::string(content_kind),
                                    Bytes(body.begin(), body.end()), now_ms};
  if (auto queued = co_await delivery::resolve_peer_delivery(client, inputs.peer_device_id,
                                                             std::move(content), random);
      !queued) {
    co_return failed(queued.error());
  }
  auto quick = net::new_quick_api_client(inputs.store.path, inputs.origin, inputs.access_token);
  if (!quick) co_return failed(quick.error());
  auto report = co_await delivery::send_outbox_events(*quick, now_ms, clock);
  if (!report) co_return failed(report.error());
  co_return SentCallEvent{client_event_id, *report};
}

asio::awaitable<SendOutcome> send_control(CallTaskInputs inputs,
                                          const wire::CallOfferContent& offer,
                                          wire::CallControlAction action, const Clock& clock,
                                          RandomSource& random) {
  auto client = net::new_api_client(inputs.store.path, inputs.origin, inputs.access_token,
                                    inputs.device_id, inputs.state_key);
  if (!client) co_return failed(client.error());
  std::string body;
  wire::write_call_control_content(body, {1, offer.call_id, offer.conversation_id, action});
  co_return co_await send_call_event(inputs, *client, offer.conversation_id,
                                     wire::call_control_content_kind(action), std::move(body),
                                     clock, random);
}

// Whether the call may start after its event was sent. It may not when the send failed, when
// the pass handed the event back to the queue (the reason stored on its row is the failure),
// or when the pass stopped at a refused authorization before reaching it. An event that was
// acknowledged, that another sender holds, or that was not yet due reaches the peer.
CallTaskResult ready_to_call(const store::LocalStore& store, const SendOutcome& sent) {
  if (!sent) return std::unexpected(sent.error());
  auto status = store::outbox_item_status(store, sent->client_event_id);
  if (!status) return failed(status.error());
  if (!status->has_value() || (*status)->state == store::QueueState::sent) return {};
  if ((*status)->state == store::QueueState::pending && (*status)->last_error) {
    return std::unexpected(*(*status)->last_error);
  }
  if (sent->report.authorization_failed) {
    return std::unexpected(std::string(delivery::kAuthorizationFailed));
  }
  return {};
}

// The engine's request for the task's call: the task hands over its token, offer and flags.
CallSessionRequest session_request(CallRole role, CallTaskInputs& inputs,
                                   wire::CallOfferContent& offer, SharedCallFlags& flags) {
  return {role,
          std::move(inputs.access_token),
          std::move(offer),
          std::move(inputs.origin),
          std::move(flags),
          inputs.device_id,
          inputs.peer_device_id};
}

// Runs the call to its end and destroys the session; the flags are released with `request`.
asio::awaitable<CallTaskResult> run_session(CallEngine& engine, CallSessionRequest request) {
  auto ended = co_await engine.run_call_session(std::move(request));
  engine.drop_call_session();
  if (!ended) co_return failed(ended.error());
  co_return CallTaskResult{};
}

}  // namespace

asio::awaitable<CallTaskResult> send_call_control(CallTaskInputs inputs,
                                                  const wire::CallOfferContent& offer,
                                                  wire::CallControlAction action,
                                                  const Clock& clock, RandomSource& random) {
  auto sent = co_await send_control(std::move(inputs), offer, action, clock, random);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return CallTaskResult{};
}

asio::awaitable<CallTaskResult> start_call_session(CallTaskInputs inputs,
                                                   wire::CallOfferContent offer,
                                                   SharedCallFlags flags, Uuid conversation_id,
                                                   CallEngine& engine, const Clock& clock,
                                                   RandomSource& random) {
  auto client = net::new_api_client(inputs.store.path, inputs.origin, inputs.access_token,
                                    inputs.device_id, inputs.state_key);
  if (!client) co_return failed(client.error());
  std::string body;
  wire::write_call_offer_content(body, offer);
  const auto sent = co_await send_call_event(inputs, *client, conversation_id, kOfferContentKind,
                                             std::move(body), clock, random);
  if (auto ready = ready_to_call(inputs.store, sent); !ready) co_return ready;
  // A named request: g++ 12 mishandles a temporary argument of a coroutine awaited in place.
  auto request = session_request(CallRole::initiator, inputs, offer, flags);
  co_return co_await run_session(engine, std::move(request));
}

asio::awaitable<CallTaskResult> answer_call_session(CallTaskInputs inputs,
                                                    wire::CallOfferContent offer,
                                                    SharedCallFlags flags, CallEngine& engine,
                                                    const Clock& clock, RandomSource& random) {
  const auto sent =
      co_await send_control(inputs, offer, wire::CallControlAction::answer, clock, random);
  if (auto ready = ready_to_call(inputs.store, sent); !ready) co_return ready;
  auto request = session_request(CallRole::answerer, inputs, offer, flags);
  co_return co_await run_session(engine, std::move(request));
}

}  // namespace zb::backend
