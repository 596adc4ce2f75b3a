#include "webrtc_call/signalling_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "backend/logs/backend_log.hpp"
#include "webrtc_call/signal_frames.hpp"
#include "webrtc_call/signal_reception.hpp"
#include "zb/base/async/select.hpp"
#include "zb/base/async/with_timeout.hpp"
#include "zb/base/base64.hpp"

namespace zb::call {

namespace asio = boost::asio;

OutgoingSignal ready_signal() {
  return wire::Value::Object{{"kind", "ready"}};
}

OutgoingSignal media_state_signal(bool muted) {
  return wire::Value::Object{{"kind", "media_state"}, {"muted", muted}};
}

OutgoingSignal hangup_signal() {
  return wire::Value::Object{{"kind", "hangup"}, {"reason", std::string(kHangupReason)}};
}

// The socket's reader task and the signal that stops it once the loop has ended. Shared with
// the task, so that the signal outlives every operation it may cancel.
struct SignallingLoop::Reader {
  asio::cancellation_signal stop;
  bool running = true;
  // The server's close frame has been read (it may still wait in the channel).
  bool server_closed = false;
};

namespace {

// Hands every message, ping, pong and the read's error to `items`, until a close message or
// an error, or until nobody takes them any more.
asio::awaitable<void> read_socket(std::shared_ptr<SignallingSocket> socket,
                                  ChannelSender<SocketItem> items, bool& server_closed) {
  for (;;) {
    Result<net::WebSocketMessage> message = co_await socket->receive();
    const bool closed = message && message->kind == net::WebSocketMessageKind::closed;
    if (closed) server_closed = true;
    const bool last = !message || closed;
    SocketItem item =
        message ? SocketItem(std::move(*message)) : SocketItem(std::move(message.error()));
    if (!co_await items.send(std::move(item)) || last) co_return;
  }
}

}  // namespace

SignallingLoop::SignallingLoop(SignallingCall call, SignallingFlags flags,
                               SendSequence send_sequence, std::shared_ptr<SignallingSocket> socket,
                               Channel<OutgoingSignal> outgoing, TextReception reception,
                               const MonotonicClock& clock, RandomSource& random)
    : call_(std::move(call)),
      flags_(std::move(flags)),
      send_sequence_(std::move(send_sequence)),
      socket_(std::move(socket)),
      own_sender_(std::move(outgoing.sender)),
      outgoing_(std::move(outgoing.receiver)),
      reception_(std::move(reception)),
      clock_(clock),
      random_(random) {}

SignallingLoop::~SignallingLoop() = default;

asio::awaitable<Status> SignallingLoop::run() {
  start_reader(co_await asio::this_coro::executor);
  Status outcome = co_await run_turns();
  stop_reader();
  if (negotiation_.candidates_dropped > 0) {
    backend::write_log_line(
        fmt::format("WebRTC: {} remote ICE candidates past the first {} dropped",
                    negotiation_.candidates_dropped, kMostRemoteCandidates));
  }
  co_return outcome;
}

void SignallingLoop::start_reader(const asio::any_io_executor& executor) {
  reader_ = std::make_shared<Reader>();
  ChannelSender<SocketItem> items = std::move(items_.sender);
  socket_->on_control_frame([items](net::WebSocketControlKind kind, std::string_view) mutable {
    // A full slot holds a message that counts as traffic when it is taken anyway.
    (void)items.try_send(SocketItem(kind));
  });
  asio::co_spawn(executor, read_socket(socket_, std::move(items), reader_->server_closed),
                 asio::bind_cancellation_slot(
                     reader_->stop.slot(),
                     [reader = reader_](const std::exception_ptr&) { reader->running = false; }));
}

void SignallingLoop::stop_reader() {
  if (reader_ && reader_->running) reader_->stop.emit(asio::cancellation_type::terminal);
}

asio::awaitable<Status> SignallingLoop::run_turns() {
  if (!call_.initiator) {
    OutgoingSignal ready = ready_signal();
    Status queued = co_await put_without_drop(std::move(ready));
    if (!queued) co_return queued;
  }
  const std::int64_t loop_start = clock_.now();
  tick_ = TickState::starting(loop_start, flags_.local_muted->load());
  next_tick_ = loop_start;
  (void)own_sender_.try_send(media_state_signal(tick_.last_sent_muted));

  for (;;) {
    if (!flags_.keep_running->load()) co_return co_await end_call();
    auto tick = clock_.sleep_until(next_tick_);
    auto signal = outgoing_.receive();
    auto item = items_.receiver.receive();
    auto chosen = co_await select(random_, std::move(tick), std::move(signal), std::move(item));
    if (chosen.index() == 0) {
      // Ticks missed during a long turn are merged into this one.
      const std::int64_t period = kTickPeriod.count();
      next_tick_ += ((clock_.now() - next_tick_) / period + 1) * period;
      Status ticked = co_await handle_tick();
      if (!ticked) co_return ticked;
    } else if (chosen.index() == 1) {
      std::optional<OutgoingSignal>& next = std::get<1>(chosen);
      if (!next) co_return co_await end_call();
      Status sent = co_await send_signal(std::move(*next));
      if (!sent) co_return sent;
    } else {
      std::optional<SocketItem>& next = std::get<2>(chosen);
      if (!next) co_return co_await end_call();
      Result<ItemOutcome> handled = co_await handle_signalling_item(std::move(*next));
      if (!handled) co_return std::unexpected(std::move(handled.error()));
      if (*handled == ItemOutcome::end_call) co_return co_await end_call();
    }
  }
}

asio::awaitable<Status> SignallingLoop::handle_tick() {
  const std::int64_t now = clock_.now();
  const TickView view{.answerer = !call_.initiator,
                      .remote_description_set = negotiation_.remote_description_set,
                      .peer_connected = flags_.peer_connected->load(),
                      .local_muted = flags_.local_muted->load(),
                      .session_started_at = call_.session_started_at};
  const TickActions actions = signalling_tick(tick_, view, now);
  if (actions.failure == kSetupTimedOut && call_.initiator && !negotiation_.offer_sent) {
    // Nobody took the call up within its minute: an unanswered call, which ends as a normal
    // end with its goodbye at the next turn, not as a failed set-up.
    flags_.keep_running->store(false);
    co_return Status{};
  }
  if (actions.failure) co_return fail(std::string(*actions.failure));
  if (actions.offer_ready) (void)own_sender_.try_send(ready_signal());
  if (actions.ping) {
    auto pinging = socket_->send_ping();
    const std::optional<Status> pinged =
        co_await with_timeout(clock_, kSendLimit, std::move(pinging));
    if (!pinged) co_return fail(std::string(kCallServerNotAnswering));
    if (!*pinged) co_return fail(pinged->error().to_string());
    tick_.next_ping_at = now + kPingPeriod.count();
  }
  if (actions.announce_muted)
    (void)own_sender_.try_send(media_state_signal(*actions.announce_muted));
  co_return Status{};
}

asio::awaitable<Result<SignallingLoop::ItemOutcome>> SignallingLoop::handle_signalling_item(
    SocketItem item) {
  if (const Error* failure = std::get_if<Error>(&item)) {
    co_return fail(std::string(kSignallingPrefix) + failure->to_string());
  }
  tick_.last_server_traffic = clock_.now();
  net::WebSocketMessage* message = std::get_if<net::WebSocketMessage>(&item);
  if (!message) co_return ItemOutcome::go_on;  // a ping or a pong
  switch (message->kind) {
    case net::WebSocketMessageKind::closed:
      co_return ItemOutcome::end_call;
    case net::WebSocketMessageKind::binary:
      co_return ItemOutcome::go_on;
    case net::WebSocketMessageKind::text:
      break;
  }
  if (reception_) {
    Status received = co_await reception_(std::move(message->data), *this);
    if (!received) co_return std::unexpected(std::move(received.error()));
  }
  co_return ItemOutcome::go_on;
}

asio::awaitable<Status> SignallingLoop::put_without_drop(OutgoingSignal signal) {
  for (;;) {
    switch (own_sender_.try_send(std::move(signal))) {
      case TrySendOutcome::Queued:
        co_return Status{};
      case TrySendOutcome::Closed:
        co_return fail(std::string(kSignallingStopped));
      case TrySendOutcome::Full:
        break;
    }
    auto oldest = outgoing_.try_receive();
    if (!oldest) continue;  // taken meanwhile: there is room now
    // The room just made is this signal's, before a waiting producer can take it.
    const TrySendOutcome queued = own_sender_.try_send(std::move(signal));
    Status sent = co_await send_signal(std::move(*oldest));
    if (!sent) co_return sent;
    if (queued == TrySendOutcome::Queued) co_return Status{};
  }
}

Result<std::string> SignallingLoop::sealed_envelope(OutgoingSignal signal) {
  auto sealed =
      seal_call_signal(call_.offer, call_.own_device_id, *send_sequence_, std::move(signal));
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  wire::OutgoingRtcSignal envelope;
  envelope.call_id = call_.offer.call_id;
  envelope.conversation_id = call_.offer.conversation_id;
  envelope.target_device_id = call_.peer_device_id;
  envelope.payload.variant =
      wire::RtcSignalPayload::Opaque{base64_encode(*sealed, Base64::std_padded)};
  return wire::write_outgoing_rtc_signal(envelope);
}

asio::awaitable<Status> SignallingLoop::send_signal(OutgoingSignal signal) {
  auto text = sealed_envelope(std::move(signal));
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto sending = socket_->send_text(std::move(*text));
  const std::optional<Status> sent = co_await with_timeout(clock_, kSendLimit, std::move(sending));
  if (!sent) co_return fail(std::string(kCallServerNotAnswering));
  if (!*sent) {
    // The server's close frame cancels a send under way; the loop then takes the close from
    // the reader and ends the call as the server asked, not as a failed send.
    if (co_await server_closed_meanwhile()) co_return Status{};
    co_return fail(std::string(kSignallingPrefix) + sent->error().to_string());
  }
  co_return Status{};
}

asio::awaitable<bool> SignallingLoop::server_closed_meanwhile() {
  // The read that took the close frame completes beside the cancelled send: let the handlers
  // already due run first.
  const auto executor = co_await asio::this_coro::executor;
  for (int turn = 0; turn < kTurnsForTheReader && !reader_->server_closed && reader_->running;
       ++turn) {
    co_await asio::post(executor, asio::use_awaitable);
  }
  co_return reader_->server_closed;
}

asio::awaitable<Status> SignallingLoop::end_call() {
  auto text = sealed_envelope(hangup_signal());
  if (!text) co_return std::unexpected(std::move(text.error()));
  // Neither the hangup nor the close frame has to get through; both share one bound.
  const std::int64_t deadline = clock_.now() + std::chrono::nanoseconds(kGoodbyeLimit).count();
  const auto left = [&] {
    return std::chrono::nanoseconds(std::max<std::int64_t>(deadline - clock_.now(), 0));
  };
  auto sending = socket_->send_text(std::move(*text));
  (void)co_await with_timeout(clock_, left(), std::move(sending));
  auto closing = socket_->close();
  (void)co_await with_timeout(clock_, left(), std::move(closing));
  // A connection that failed ends the call as a lost connection, not as a hang-up; the set-up
  // text is the 60 s limit's alone, which the tick gives.
  if (flags_.peer_failed->load()) co_return fail(std::string(kConnectionLost));
  co_return Status{};
}

}  // namespace zb::call
