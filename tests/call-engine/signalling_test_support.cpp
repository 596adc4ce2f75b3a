/*
 * Supplies the fakes and the driver with which a test runs a call's signalling loop and checks
 * what it did. SignallingRun drives the run time: run_until and run_for spend real time and leave
 * the virtual clock alone, while advance moves that clock and then runs what became due.
 * Negotiation steps end up in ScriptedPeer's call list, and socket use in a SocketLog that the
 * test shares with the recording sockets, so its ping and outage settings can change in mid-call.
 * Texts that a server received go through open_signals and kinds_of to become signals that a test
 * can compare.
 */
#include "signalling_test_support.hpp"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <stdexcept>
#include <utility>

#include "webrtc_call/signal_frames.hpp"
#include "zb/base/base64.hpp"
#include "zb/crypto/sealing/call_frame.hpp"

namespace zb::call::testing {

namespace asio = boost::asio;

QuietSoundHost::QuietSoundHost() {
  platform::testing::WavMicrophone microphone;
  // One channel at 48,000 samples a second makes 960 samples last 20 ms.
  microphone.wav = platform::testing::encode_pcm16_wav({48'000, 1}, std::vector<float>(960, 0.0F));
  microphone.at_end = platform::testing::WavMicrophone::AtEnd::stall;
  // Take the counter before the microphone is moved into the host, or samples_taken() would have
  // nothing to read.
  microphone_samples_ = microphone.samples_taken;
  audio_.set_microphone(std::move(microphone));
  audio_.set_speaker(speaker_.path());
}

// The call is recorded before the failure is looked up, so a failing step shows in `calls` too.
// Failures go by the short name: an entry for "set_local" fails both "set_local offer" and
// "set_local answer".
Status ScriptedPeer::step(std::string step, std::string call) {
  calls.push_back(std::move(call));
  const auto failure = failures.find(step);
  if (failure != failures.end()) return fail(failure->second);
  return Status{};
}

asio::awaitable<Result<webrtc::SessionDescription>> ScriptedPeer::create_offer() {
  Status made = step("create_offer", "create_offer");
  if (!made) co_return std::unexpected(std::move(made.error()));
  co_return webrtc::SessionDescription{webrtc::SdpType::Offer, std::string(kOfferSdp), {}};
}

asio::awaitable<Result<webrtc::SessionDescription>> ScriptedPeer::create_answer() {
  Status made = step("create_answer", "create_answer");
  if (!made) co_return std::unexpected(std::move(made.error()));
  co_return webrtc::SessionDescription{webrtc::SdpType::Answer, std::string(kAnswerSdp), {}};
}

namespace {

// Every type other than Offer reads as "answer".
std::string_view type_name(const webrtc::SessionDescription& description) {
  return description.type == webrtc::SdpType::Offer ? "offer" : "answer";
}

}  // namespace

asio::awaitable<Status> ScriptedPeer::set_local_description(
    webrtc::SessionDescription description) {
  co_return step("set_local", "set_local " + std::string(type_name(description)));
}

asio::awaitable<Status> ScriptedPeer::set_remote_description(
    webrtc::SessionDescription description) {
  co_return step("set_remote", "set_remote " + std::string(type_name(description)));
}

// `calls` gets every candidate tried, `added` just those whose step succeeded.
asio::awaitable<Status> ScriptedPeer::add_ice_candidate(webrtc::IceCandidateInit candidate) {
  Status added_now = step("add_candidate", "add_candidate " + candidate.candidate);
  if (added_now) added.push_back(std::move(candidate));
  co_return added_now;
}

namespace {

// Holds the clock by reference, so the clock must outlive the socket and any stalled operation on
// it.
class RecordingSocket final : public SignallingSocket {
 public:
  RecordingSocket(std::shared_ptr<SignallingSocket> inner, std::shared_ptr<SocketLog> log,
                  const MonotonicClock& clock)
      : inner_(std::move(inner)), log_(std::move(log)), clock_(clock) {}

  asio::awaitable<Result<net::WebSocketMessage>> receive() override { return inner_->receive(); }
  // Not a coroutine itself: the log entry is made and the outage read when the loop calls it,
  // before the result is awaited. An outage set after that leaves this text alone.
  asio::awaitable<Status> send_text(std::string text) override {
    log_->calls.push_back("text");
    if (log_->outage) return stall();
    return inner_->send_text(std::move(text));
  }
  asio::awaitable<Status> send_ping() override {
    log_->calls.push_back("ping");
    // Pings follow this setting alone; `outage` does not touch them. With `swallow` the loop sees
    // success although nothing reaches the inner socket.
    switch (log_->ping) {
      case SocketLog::Ping::write:
        return inner_->send_ping();
      case SocketLog::Ping::stall:
        return stall();
      case SocketLog::Ping::fail:
        return refuse();
      case SocketLog::Ping::swallow:
        return swallow();
    }
    return refuse();
  }
  asio::awaitable<Status> close() override {
    log_->calls.push_back("close");
    if (log_->outage) return stall();
    return inner_->close();
  }
  void on_control_frame(net::WebSocketControlCallback callback) override {
    inner_->on_control_frame(std::move(callback));
  }

 private:
  // Never ends on its own: only the loop's bound ends it.
  asio::awaitable<Status> stall() {
    // On a virtual clock these hours pass only as the test advances it, so a stall costs no real
    // time.
    co_await clock_.sleep_for(std::chrono::hours(24));
    co_return fail("the stalled ping ended");
  }
  static asio::awaitable<Status> refuse() { co_return fail("ping refused by the test"); }
  static asio::awaitable<Status> swallow() { co_return Status{}; }

  std::shared_ptr<SignallingSocket> inner_;
  std::shared_ptr<SocketLog> log_;
  const MonotonicClock& clock_;
};

}  // namespace

SignallingConnector recording_connector(SignallingConnector inner, std::shared_ptr<SocketLog> log,
                                        const MonotonicClock& clock) {
  // The coroutine reads its captures after the inner connector is awaited, so this connector must
  // stay alive until the connection attempt ends.
  return [inner = std::move(inner), log = std::move(log), &clock](
             std::string url, std::vector<net::HttpHeader> headers)
             -> asio::awaitable<Result<std::shared_ptr<SignallingSocket>>> {
    auto socket = co_await inner(std::move(url), std::move(headers));
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    // The log is copied, not moved: a later connection through the same connector appends to the
    // same record.
    co_return std::make_shared<RecordingSocket>(std::move(*socket), log, clock);
  };
}

// The values are fixed, so a test can call this again to get an equal offer for opening what the
// loop sealed. A test against a real conversation replaces `conversation_id`.
wire::CallOfferContent test_call_offer() {
  wire::CallOfferContent offer;
  offer.version = 1;
  offer.call_id = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  offer.conversation_id = *Uuid::parse("0f0e0d0c-0b0a-0908-0706-050403020100");
  offer.key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  return offer;
}

// A text that does not open is skipped after its failure is noted, so the result can be shorter
// than `texts` and its positions may shift.
std::vector<ReceivedSignal> open_signals(const std::vector<std::string>& texts,
                                         const wire::CallOfferContent& offer, const Uuid& sender) {
  std::vector<ReceivedSignal> signals;
  for (const std::string& text : texts) {
    auto envelope = wire::parse_value(text);
    const wire::Value* payload = envelope ? envelope->find("payload") : nullptr;
    const wire::Value* ciphertext = payload ? payload->find("ciphertext") : nullptr;
    const std::string* encoded = ciphertext ? ciphertext->get_if<std::string>() : nullptr;
    if (!encoded) {
      ADD_FAILURE() << "not an envelope: " << text;
      continue;
    }
    auto sealed = base64_decode(*encoded, Base64::std_padded);
    if (!sealed) {
      ADD_FAILURE() << sealed.error().to_string();
      continue;
    }
    // Two passes over the same bytes: this one yields the sequence, the next the signal's content.
    auto frame = crypto::decrypt_call_frame(offer, sender, *sealed);
    auto signal = open_call_signal(offer, sender, *sealed);
    if (!frame || !signal) {
      ADD_FAILURE() << "a signal that does not open";
      continue;
    }
    signals.push_back({frame->sequence, std::move(*signal)});
  }
  return signals;
}

std::vector<std::string> kinds_of(const std::vector<ReceivedSignal>& signals) {
  std::vector<std::string> kinds;
  for (const ReceivedSignal& received : signals) {
    const wire::Value* kind = received.signal.find("kind");
    const std::string* text = kind ? kind->get_if<std::string>() : nullptr;
    // A signal without a text "kind" still gets an entry, which keeps positions in line with
    // `signals`.
    kinds.push_back(text ? *text : "?");
  }
  return kinds;
}

CallSessionFlags fresh_call_flags() {
  // Filled by position: `keep_running` must stay the first field, or another flag would start out
  // set.
  return {make_flag(true),  make_flag(false), make_flag(false), make_flag(false),
          make_flag(false), make_flag(false), make_flag(false)};
}

SignallingConnector program_connector() {
  auto made = websocket_signalling_connector();
  if (!made) throw std::runtime_error(made.error().to_string());
  return std::move(*made);
}

SignallingRun::SignallingRun() = default;

// The start time is read here, so advancing the clock between this call and start() makes the call
// begin already aged.
CallSignallingInputs SignallingRun::call_inputs(std::string origin, bool initiator,
                                                std::string token) {
  return {
      std::move(origin), std::move(token),
      SignallingCall{test_call_offer(), kTestOwnDevice, kTestPeerDevice, initiator, clock.now()},
      flags};
}

SignallingRun::~SignallingRun() {
  // The capture thread stops on the flag within one read wait of the microphone. Its queue's
  // producer goes with it and wakes the pump, whose run time must still be there then.
  flags.keep_running->store(false);
  // Returns at once when no capture body is running, as in a run that never started a call.
  run_until([this] { return bodies.capture.running() == 0; }, 3 * platform::kInputReadWait);
}

// `done` is checked before the first slice, so a condition that already holds runs nothing.
// Otherwise it is checked about every millisecond.
bool SignallingRun::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) run_for(1ms);
  // Asked once more, so that a condition met in the last slice still counts.
  return done();
}

void SignallingRun::run_for(std::chrono::milliseconds span) {
  // A context that ran out of work stays stopped, and run_for would return at once without this.
  runtime.context().restart();
  runtime.context().run_for(span);
}

// Twenty steps of 100 ms move the call on by 2 s but take at most about 0.6 s of real waiting,
// plus the time the handlers need.
void SignallingRun::advance(std::chrono::nanoseconds step) {
  clock.advance(step);
  // What fell due runs now, however long the thread waits for a core; I/O gets the moment after.
  runtime.context().restart();
  // poll has no time limit: it goes on until no handler is ready, including those that other
  // handlers post.
  runtime.context().poll();
  run_for(30ms);
}

}  // namespace zb::call::testing
