#pragma once

// The signalling loop of one call: the only writer on the call's signalling socket and the
// call's clock. It turns while `keep_running` holds, taking by turns, starting at a random one,
// the next 100 ms tick, the next queued signal (sealed and sent in queue order, so the
// sequence numbers rise by one in sending order) and the next item the socket's reader yields.
// A normal end says goodbye with a sealed "hangup" and a close frame; any failure returns its
// text at once and lets the socket go.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "peer/peer_connection_state.hpp"
#include "webrtc_call/call_media.hpp"
#include "webrtc_call/peer_callbacks.hpp"
#include "webrtc_call/send_sequence.hpp"
#include "webrtc_call/signal_log.hpp"
#include "webrtc_call/signalling_socket.hpp"
#include "webrtc_call/signalling_tick.hpp"
#include "zb/base/async/channel.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/base/uuid.hpp"
#include "zb/net/websocket.hpp"
#include "zb/wire/records/voice_and_call.hpp"

namespace zb::call {

inline constexpr std::size_t kOutgoingSignalsCapacity = 64;
// The bound on writing one signal or one ping, and on the whole goodbye: its hangup and close
// frame together, so that a hang-up ends the session within 2 s also in an outage, when
// neither gets through, with time left for closing the peer connection.
inline constexpr std::chrono::seconds kSendLimit{5};
inline constexpr std::chrono::seconds kGoodbyeLimit{1};

inline constexpr std::string_view kCallServerNotAnswering = "Сервер звонков не отвечает";
inline constexpr std::string_view kSignallingStopped = "Signaling остановлен";
inline constexpr std::string_view kHangupReason = "Звонок завершён";

// Which call the loop carries, and between which two devices.
struct SignallingCall {
  wire::CallOfferContent offer;
  Uuid own_device_id;
  Uuid peer_device_id;
  bool initiator = false;
  // When the session began; the 60 s set-up limit counts from it.
  std::int64_t session_started_at = 0;
};

// The flags the loop reads: `keep_running` at the head of every turn, `local_muted` and
// `peer_connected` on every tick, `peer_failed` when it ends; the reception writes
// `keep_running` and `peer_muted`.
struct SignallingFlags {
  SharedFlag keep_running;
  SharedFlag local_muted;
  SharedFlag peer_connected;
  SharedFlag peer_failed;
  SharedFlag peer_muted;
};

// What the offer, the answer and the peer's candidates have reached so far.
struct NegotiationState {
  bool remote_description_set = false;
  bool offer_sent = false;
  // The peer's candidates that came before its description, in their order.
  std::vector<webrtc::IceCandidateInit> pending_candidates;
  // The peer's candidates handed to the peer connection, and those dropped past the cap.
  std::size_t candidates_added = 0;
  std::size_t candidates_dropped = 0;
  SignalLog received_log;
};

// One thing the socket's reader yields: a message, a ping or a pong, or the read's error.
using SocketItem = std::variant<net::WebSocketMessage, net::WebSocketControlKind, Error>;

OutgoingSignal ready_signal();
OutgoingSignal media_state_signal(bool muted);
OutgoingSignal hangup_signal();

class SignallingLoop;
// What becomes of a text from the server; a failure ends the call with its text.
using TextReception =
    std::function<boost::asio::awaitable<Status>(std::string text, SignallingLoop& loop)>;

class SignallingLoop {
 public:
  // `outgoing` is the queue of signals for the peer, of which the loop keeps one producer and
  // the consumer; `socket` is connected. Without a reception, a text only counts as traffic.
  SignallingLoop(SignallingCall call, SignallingFlags flags, SendSequence send_sequence,
                 std::shared_ptr<SignallingSocket> socket, Channel<OutgoingSignal> outgoing,
                 TextReception reception, const MonotonicClock& clock, RandomSource& random);
  SignallingLoop(const SignallingLoop&) = delete;
  SignallingLoop& operator=(const SignallingLoop&) = delete;
  ~SignallingLoop();

  // The first signals (the answerer's "ready", then "media_state") and the loop, to its end.
  // Called once.
  boost::asio::awaitable<Status> run();

  // Queues a signal that must reach the peer, without waiting for room: while the queue is
  // full it takes the oldest signal out, queues `signal` in the room that made, and sends the
  // one it took, so `signal` stands right behind everything queued before it. Fails with the
  // sending's text, or kSignallingStopped when the queue is closed.
  boost::asio::awaitable<Status> put_without_drop(OutgoingSignal signal);

  const SignallingCall& call() const { return call_; }
  const SignallingFlags& flags() const { return flags_; }
  NegotiationState& negotiation() { return negotiation_; }
  const MonotonicClock& clock() const { return clock_; }
  const TickState& tick_state() const { return tick_; }

 private:
  enum class ItemOutcome { go_on, end_call };
  struct Reader;
  // How many turns of the executor a failed send gives the reader to bring a close frame in.
  static constexpr int kTurnsForTheReader = 16;

  boost::asio::awaitable<Status> run_turns();
  boost::asio::awaitable<Status> handle_tick();
  boost::asio::awaitable<Result<ItemOutcome>> handle_signalling_item(SocketItem item);
  boost::asio::awaitable<Status> send_signal(OutgoingSignal signal);
  // After a failed send: whether the server's close frame came in (now or within a few turns).
  boost::asio::awaitable<bool> server_closed_meanwhile();
  boost::asio::awaitable<Status> end_call();
  Result<std::string> sealed_envelope(OutgoingSignal signal);
  void start_reader(const boost::asio::any_io_executor& executor);
  void stop_reader();

  SignallingCall call_;
  SignallingFlags flags_;
  SendSequence send_sequence_;
  std::shared_ptr<SignallingSocket> socket_;
  ChannelSender<OutgoingSignal> own_sender_;
  ChannelReceiver<OutgoingSignal> outgoing_;
  TextReception reception_;
  const MonotonicClock& clock_;
  RandomSource& random_;
  NegotiationState negotiation_;
  TickState tick_;
  std::int64_t next_tick_ = 0;
  // The reader's one-slot queue: a read is never cancelled while the loop looks elsewhere.
  Channel<SocketItem> items_{1};
  std::shared_ptr<Reader> reader_;
};

}  // namespace zb::call
