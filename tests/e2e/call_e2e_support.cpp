/*
 * Sets up and watches real calls between two accounts for end-to-end tests. CallAccounts starts
 * the servers, optionally with a TURN server and a link that can be cut, and brings both accounts
 * to their first finished sync. Each CallDevice then runs a call session on a thread of its own,
 * with a tone as its microphone and a speaker that records what arrives and when.
 * `place_and_answer` joins the two: it starts the caller, waits until the offer rings in the
 * callee's store, and starts the callee with that offer. The accounts must outlive both devices.
 */
#include "e2e/call_e2e_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>
#include <utility>

#include "backend/runtime/worker_task.hpp"
#include "net/net.hpp"
#include "webrtc/peer_test_support.hpp"
#include "webrtc_call/playback_thread.hpp"
#include "zb/store/call_events.hpp"

namespace zb::e2e {
namespace {

namespace asio = boost::asio;
using platform::AudioFormat;

constexpr AudioFormat kMicrophoneFormat{48'000, 1};
// The microphone stalls once these seconds are played, so a call that is to be heard throughout
// must fit within them.
constexpr double kMicrophoneSeconds = 60;
constexpr float kToneAmplitude = 0.3F;
constexpr milliseconds kStartUpWithin{15000};

// The machine's networking with UDP sockets or TCP streams refused.
class LimitedNet final : public ice::net::Net {
 public:
  LimitedNet(bool udp, bool tcp) : udp_(udp), tcp_(tcp) {}

  bool is_virtual() const override { return false; }
  asio::awaitable<std::vector<ice::net::Interface>> interfaces() const override {
    co_return co_await system_.interfaces();
  }
  asio::awaitable<ice::net::NetResult<std::shared_ptr<ice::net::PacketConn>>> bind_udp(
      ice::SocketAddr local) override {
    // The refusal is an ordinary failed result, as a real socket error would be, so the caller
    // takes its normal path for a socket it cannot open.
    if (!udp_) co_return ice::net::io_failure(ice::net::IoKind::Other, "no UDP in this test");
    co_return co_await system_.bind_udp(local);
  }
  asio::awaitable<ice::net::NetResult<std::shared_ptr<ice::net::PacketConn>>> bind_multicast_udp(
      ice::SocketAddr local, asio::ip::address group) override {
    if (!udp_) co_return ice::net::io_failure(ice::net::IoKind::Other, "no UDP in this test");
    co_return co_await system_.bind_multicast_udp(local, group);
  }
  // Name lookup and the list of interfaces pass through whatever the switches say; the limits
  // cover UDP sockets and outgoing TCP streams.
  asio::awaitable<ice::net::NetResult<std::vector<ice::SocketAddr>>> resolve(
      std::string address) override {
    co_return co_await system_.resolve(std::move(address));
  }
  asio::awaitable<ice::net::NetResult<std::shared_ptr<ice::net::TcpStream>>> dial_tcp(
      ice::SocketAddr peer) override {
    if (!tcp_) co_return ice::net::io_failure(ice::net::IoKind::Other, "no TCP in this test");
    co_return co_await system_.dial_tcp(peer);
  }

 private:
  const bool udp_;
  const bool tcp_;
  ice::net::SystemNet system_;
};

// Passes the microphone's samples on while the switch is on, silence while it is off.
class SwitchedStream final : public platform::AudioInputStream {
 public:
  SwitchedStream(std::unique_ptr<platform::AudioInputStream> inner,
                 std::shared_ptr<std::atomic<bool>> on)
      : inner_(std::move(inner)), on_(std::move(on)) {}
  platform::InputRead read(float& sample) override {
    const platform::InputRead read = inner_->read(sample);
    // The inner stream is read even while the switch is off, so the recording keeps moving at its
    // own pace and resumes further on instead of where it was muted. Results other than a sample
    // pass through unchanged.
    if (read == platform::InputRead::sample && !on_->load()) sample = 0;
    return read;
  }

 private:
  std::unique_ptr<platform::AudioInputStream> inner_;
  std::shared_ptr<std::atomic<bool>> on_;
};

// Wraps each stream it opens around the same shared switch, so one flag governs streams opened
// before and after it changes, and the test's thread can flip it while audio is being read.
class SwitchedInput final : public platform::AudioInputDevice {
 public:
  SwitchedInput(std::unique_ptr<platform::AudioInputDevice> inner,
                std::shared_ptr<std::atomic<bool>> on)
      : inner_(std::move(inner)), on_(std::move(on)) {}
  Result<AudioFormat> default_format() override { return inner_->default_format(); }
  Result<std::unique_ptr<platform::AudioInputStream>> open(AudioFormat format) override {
    auto stream = inner_->open(format);
    if (!stream) return stream;
    return std::make_unique<SwitchedStream>(std::move(*stream), on_);
  }

 private:
  std::unique_ptr<platform::AudioInputDevice> inner_;
  std::shared_ptr<std::atomic<bool>> on_;
};

// Keeps every buffer with its time before the WAV speaker plays it.
class StampingPlayer final : public platform::AudioPlayer {
 public:
  StampingPlayer(std::unique_ptr<platform::AudioPlayer> inner,
                 std::shared_ptr<CallSound::Speaker> speaker)
      : inner_(std::move(inner)), speaker_(std::move(speaker)) {}
  void append(std::vector<float> samples) override {
    {
      // The lock covers the record alone and is released before the inner player is called. The
      // queue length is taken before the append, so it counts the buffers that play ahead of this
      // one; `first_sound_played_after` depends on that.
      const std::lock_guard lock(speaker_->mutex);
      speaker_->buffers.push_back({Steady::now(), samples, inner_->queued_buffers()});
    }
    // The record above took a copy, so the samples can be moved on here.
    inner_->append(std::move(samples));
  }
  std::size_t queued_buffers() const override { return inner_->queued_buffers(); }
  void clear() override { inner_->clear(); }
  void set_gain(float gain) override { inner_->set_gain(gain); }
  bool wait_until_played() override { return inner_->wait_until_played(); }

 private:
  std::unique_ptr<platform::AudioPlayer> inner_;
  std::shared_ptr<CallSound::Speaker> speaker_;
};

// Players opened from this device write to one shared record, so what was heard stays in a single
// list even if the call opens its player again.
class StampingOutput final : public platform::AudioOutputDevice {
 public:
  StampingOutput(std::unique_ptr<platform::AudioOutputDevice> inner,
                 std::shared_ptr<CallSound::Speaker> speaker)
      : inner_(std::move(inner)), speaker_(std::move(speaker)) {}
  Result<std::unique_ptr<platform::AudioPlayer>> open_player(AudioFormat format) override {
    auto player = inner_->open_player(format);
    if (!player) return player;
    return std::make_unique<StampingPlayer>(std::move(*player), speaker_);
  }

 private:
  std::unique_ptr<platform::AudioOutputDevice> inner_;
  std::shared_ptr<CallSound::Speaker> speaker_;
};

Status write_secret(const std::filesystem::path& path, std::string_view secret) {
  // Mode 0600 lets the owner alone read the secret. It takes effect when the file is created; an
  // existing file is emptied and keeps its mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return fail("cannot create the TURN secret file");
  // A partial write counts as a failure, since a shortened secret would show up much later as
  // refused TURN logins. The descriptor is closed before the result is judged, so both outcomes
  // release it.
  const bool written =
      ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size());
  ::close(fd);
  if (!written) return fail("cannot write the TURN secret file");
  return {};
}

// The task input of `from` for a call with the device `to` through the server at `origin`.
backend::CallTaskInputs call_inputs(const E2eAccount& from, const Uuid& to,
                                    const std::string& origin) {
  backend::CallTaskInputs inputs;
  inputs.store = from.store;
  // Passed separately because the address may be that of a cuttable link and not the server's own.
  inputs.origin = origin;
  inputs.access_token = from.access_token;
  inputs.device_id = from.device_id;
  inputs.state_key = from.state_key;
  inputs.peer_device_id = to;
  return inputs;
}

// The offer of `call_id` once it rings in `callee`'s store, or none within `patience`.
std::optional<backend::RingingOffer> wait_for_ringing(const E2eAccount& callee, const Uuid& call_id,
                                                      std::chrono::milliseconds patience) {
  std::optional<backend::RingingOffer> ringing;
  wait_until(
      [&] {
        // A store that cannot be read at this moment counts as not ringing yet, and the next round
        // tries again.
        const auto events = store::list_recent_call_events(callee.store);
        if (!events) return false;
        ringing = backend::latest_call_offer(*events, callee.device_id, test::now_ms());
        return ringing && ringing->offer.call_id == call_id;
      },
      patience);
  // The wait can run out while `ringing` still holds the newest offer of some other call. Without
  // this reset that offer would be returned as the one asked for.
  if (ringing && ringing->offer.call_id != call_id) ringing.reset();
  return ringing;
}

}  // namespace

std::string_view call_path_name(CallPath path) {
  switch (path) {
    case CallPath::direct:
      return "direct";
    case CallPath::relay_udp:
      return "relayed_over_turn_udp";
    case CallPath::relay_tcp:
      return "relayed_over_turn_tcp";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

// A direct call keeps the loopback settings and allows all candidates. The relayed paths allow
// relay candidates alone and leave one transport open: `relay_udp` refuses TCP streams and
// `relay_tcp` refuses UDP sockets. The ICE credentials are given by the caller and so are known to
// the test beforehand.
call::MediaSettingsOverride call_path_settings(CallPath path, std::string ufrag, std::string pwd) {
  webrtc::SettingEngine settings = webrtc::test::loopback_settings();
  settings.ice_ufrag = std::move(ufrag);
  settings.ice_pwd = std::move(pwd);
  if (path == CallPath::direct) return {std::move(settings), webrtc::IceTransportPolicy::All};
  // Relay candidates are the sole kind permitted here, so waiting for a better kind would just
  // delay the connection.
  settings.relay_acceptance_min_wait = std::chrono::nanoseconds(0);
  // With a relay-only policy nothing but the TURN client opens a UDP socket or a TCP stream, so
  // refusing one of them leaves the relay one way to the server.
  settings.net = limited_network(path == CallPath::relay_udp, path == CallPath::relay_tcp);
  return {std::move(settings), webrtc::IceTransportPolicy::Relay};
}

std::shared_ptr<ice::net::Net> limited_network(bool udp, bool tcp) {
  return std::make_shared<LimitedNet>(udp, tcp);
}

// Prepares the whole recording at once: 60 seconds at 48000 samples a second are 2880000 samples
// of one tone. Giving each side its own pitch lets a test tell whose sound arrived.
CallSound::CallSound(double hz, const std::filesystem::path& speaker_folder) {
  platform::testing::WavMicrophone microphone;
  microphone.wav = platform::testing::encode_pcm16_wav(
      kMicrophoneFormat,
      call::testing::tone(hz, kMicrophoneSeconds, kMicrophoneFormat.sample_rate, kToneAmplitude));
  // Played at real speed, so that times taken at the speaker can be compared with the steady
  // clock.
  microphone.pace = platform::testing::WavMicrophone::Pace::real_time;
  microphone.at_end = platform::testing::WavMicrophone::AtEnd::stall;
  wav_.set_microphone(std::move(microphone));
  wav_.set_speaker(speaker_folder);
}

std::unique_ptr<platform::AudioInputDevice> CallSound::default_input() {
  auto inner = wav_.default_input();
  // A missing device stays missing; wrapping a null pointer would hide that and fail at the first
  // use.
  if (!inner) return nullptr;
  return std::make_unique<SwitchedInput>(std::move(inner), microphone_on_);
}

std::unique_ptr<platform::AudioOutputDevice> CallSound::default_output() {
  auto inner = wav_.default_output();
  if (!inner) return nullptr;
  return std::make_unique<StampingOutput>(std::move(inner), speaker_);
}

// Joins the buffers handed to the speaker from `from` up to but not including `to`, so two
// adjoining windows do not count a buffer twice. A buffer goes by the time of its append and is
// taken whole or not at all.
std::vector<float> CallSound::heard(Steady::time_point from, Steady::time_point to) const {
  const std::lock_guard lock(speaker_->mutex);
  std::vector<float> samples;
  for (const Heard& buffer : speaker_->buffers) {
    if (buffer.at >= from && buffer.at < to) {
      samples.insert(samples.end(), buffer.samples.begin(), buffer.samples.end());
    }
  }
  return samples;
}

// Gives the time at which the sound was handed to the player, which can be earlier than the time
// it is played.
std::optional<Steady::time_point> CallSound::first_sound_after(Steady::time_point from) const {
  const std::lock_guard lock(speaker_->mutex);
  for (const Heard& buffer : speaker_->buffers) {
    if (buffer.at >= from && call::sounds_like_speech(buffer.samples)) return buffer.at;
  }
  return std::nullopt;
}

std::optional<Steady::time_point> CallSound::first_sound_played_after(
    Steady::time_point from) const {
  const std::lock_guard lock(speaker_->mutex);
  for (const Heard& buffer : speaker_->buffers) {
    if (buffer.at >= from && call::sounds_like_speech(buffer.samples)) {
      // Adds the playing time of the buffers queued ahead, reckoned at 20 ms each: with three
      // waiting, the sound starts 60 ms after its append. The test against `from` above uses the
      // append time, not this later one.
      return buffer.at + buffer.queued_before * milliseconds(20);
    }
  }
  return std::nullopt;
}

// Hands the devserver the TURN secret through a file in `folder`. Without a `turn_address` it
// announces coturn's own address; a cuttable set-up passes the link's address instead, so that
// relayed traffic runs through the link.
Result<std::unique_ptr<test::DevserverProcess>> start_devserver_beside(
    const test::CoturnProcess& coturn, const std::filesystem::path& folder,
    std::optional<std::string> turn_address) {
  const auto secret_file = folder / "turn-secret";
  if (auto written = write_secret(secret_file, coturn.secret()); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return test::DevserverProcess::start(
      {.test_hooks = true,
       .data_dir = std::nullopt,
       .turn = test::DevserverOptions::Turn{turn_address.value_or(coturn.server_address()),
                                            secret_file}});
}

// The order follows what each part needs: the devserver must be told the TURN address when it
// starts, so coturn and its link come first, while the link to the devserver can be made only once
// its port is known. On an early return, whatever was already started is released with `accounts`.
Result<std::unique_ptr<CallAccounts>> CallAccounts::start(bool turn, bool cuttable) {
  auto accounts = std::make_unique<CallAccounts>();
  if (cuttable) accounts->link_ = std::make_unique<CutLink>();
  // A Result needs some value to begin with; both branches below replace it.
  Result<std::unique_ptr<test::DevserverProcess>> server = fail("no devserver");
  if (turn) {
    auto coturn = test::CoturnProcess::start();
    if (!coturn) return std::unexpected(std::move(coturn.error()));
    accounts->coturn_ = std::move(*coturn);
    std::optional<std::string> turn_address;
    if (cuttable) {
      auto linked = accounts->link_->forward_udp_and_tcp(accounts->coturn_->server_address());
      if (!linked) return std::unexpected(std::move(linked.error()));
      turn_address = std::move(*linked);
    }
    server = start_devserver_beside(*accounts->coturn_, accounts->folder_.path(), turn_address);
  } else {
    server = test::DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
  }
  if (!server) return std::unexpected(std::move(server.error()));
  accounts->server_ = std::move(*server);
  accounts->call_origin_ = accounts->server_->origin();
  if (cuttable) {
    // "https://127.0.0.1:port": the same host, so the server's certificate still holds.
    const std::string& origin = accounts->call_origin_;
    auto linked = accounts->link_->forward_tcp(origin.substr(origin.find("//") + 2));
    if (!linked) return std::unexpected(std::move(linked.error()));
    accounts->call_origin_ = "https://" + *linked;
  }

  SystemRandom random;
  // Accounts and chat are made against the server itself, even when calls go through the link.
  auto alice = set_up_account(*accounts->server_, "Alice", random);
  if (!alice) return std::unexpected(std::move(alice.error()));
  auto bob = set_up_account(*accounts->server_, "Bob", random);
  if (!bob) return std::unexpected(std::move(bob.error()));
  auto chat = create_chat(*accounts->server_, *alice, {bob->device_id}, false);
  if (!chat) return std::unexpected(std::move(chat.error()));
  accounts->chat_ = *chat;
  // Moving the accounts empties `alice` and `bob`, so the chat, which needs both, is created
  // before this.
  accounts->alice_ = std::make_unique<SyncedAccount>(std::move(*alice));
  accounts->bob_ = std::make_unique<SyncedAccount>(std::move(*bob));
  for (SyncedAccount* account : {accounts->alice_.get(), accounts->bob_.get()}) {
    account->start(account->account().access_token);
    // Waits for each sync thread to report a result before going on, so that a call is not placed
    // while an account is still catching up.
    if (!account->posts().wait_for("result|", 0, kStartUpWithin)) {
      return fail("a sync thread did not finish its first pass");
    }
  }
  return accounts;
}

// The engine of the program, and the time at which its session returned.
class CallDevice::ObservedEngine final : public backend::CallEngine {
 public:
  ObservedEngine(CallDevice& device, call::CallEngineOptions options)
      : device_(device), engine_(std::move(options)) {}

  asio::awaitable<Status> run_call_session(backend::CallSessionRequest request) override {
    // The session is awaited without the lock. Holding it for the whole call would block `outcome`
    // and the time getters until the end.
    Status outcome = co_await engine_.run_call_session(std::move(request));
    const std::lock_guard lock(device_.mutex_);
    device_.session_returned_at_ = Steady::now();
    co_return outcome;
  }
  void drop_call_session() override { engine_.drop_call_session(); }

 private:
  CallDevice& device_;
  call::WebrtcCallEngine engine_;
};

// The sound is given the path of `speaker_folder_`, so that member has to be declared before
// `sound_` for the path to exist.
CallDevice::CallDevice(double hz, std::optional<call::MediaSettingsOverride> settings)
    : sound_(hz, speaker_folder_.path()), settings_(std::move(settings)) {}

// The flag asks a running session to end and the join waits for it, because the thread uses
// members of this object. The join is skipped if the device was not started or `join` already
// succeeded.
CallDevice::~CallDevice() {
  flags_->keep_running.store(false);
  if (worker_.joinable()) worker_.join();
}

// One start per device: assigning over a thread that is still joinable would end the process.
void CallDevice::start(Session session) {
  started_at_ = Steady::now();
  worker_ = std::thread([this, session = std::move(session)] {
    // A shared pointer that owns nothing and merely points at `sound_`. The member must not be
    // deleted through it, and it stays valid because the destructor joins the thread before
    // members go.
    const std::shared_ptr<platform::AudioHost> audio(std::shared_ptr<void>(), &sound_);
    ObservedEngine engine(*this, {audio, SteadyClock::instance(), random_, settings_});
    auto outcome = backend::run_worker_task(session(engine, flags_));
    // Dropped before the time is taken, so `runtime_dropped_at` marks the end of the release and
    // not its beginning.
    engine.drop_call_session();
    const std::lock_guard lock(mutex_);
    runtime_dropped_at_ = Steady::now();
    // The outer value is missing when the task broke down without a result. The inner one tells
    // success from an error text, so a test sees three different endings.
    if (!outcome) {
      outcome_ = "(no outcome: a fault)";
    } else {
      outcome_ = *outcome ? std::string("(success)") : outcome->error();
    }
    // Set last, so whoever sees it true finds the outcome and the time already written.
    ended_.store(true);
  });
}

// Waits on the flag because a thread join has no time limit. On false the thread is still running
// and the call may be repeated; after true the thread is gone, and a further call would join
// nothing and throw.
bool CallDevice::join(std::chrono::milliseconds patience) {
  if (!wait_until([this] { return ended_.load(); }, patience)) return false;
  worker_.join();
  return true;
}

std::string CallDevice::outcome() const {
  const std::lock_guard lock(mutex_);
  // This text means the session has not finished yet, which is different from the fault text set
  // by `start`.
  return outcome_.value_or("(no outcome)");
}

std::optional<Steady::time_point> CallDevice::session_returned_at() const {
  const std::lock_guard lock(mutex_);
  return session_returned_at_;
}

std::optional<Steady::time_point> CallDevice::runtime_dropped_at() const {
  const std::lock_guard lock(mutex_);
  return runtime_dropped_at_;
}

std::optional<backend::RingingOffer> place_and_answer(CallAccounts& accounts,
                                                      const wire::CallOfferContent& offer,
                                                      CallDevice& caller, CallDevice& callee) {
  const E2eAccount& alice = accounts.alice().account();
  const E2eAccount& bob = accounts.bob().account();
  const std::string origin = accounts.call_origin();
  // The accounts are captured by reference and must outlive the devices. The offer, the origin and
  // the chat are copied, because the thread goes on after this function has returned.
  caller.start([&alice, &bob, offer, origin, chat = accounts.chat()](
                   backend::CallEngine& engine, const backend::SharedCallFlags& flags) {
    return backend::start_call_session(call_inputs(alice, bob.device_id, origin), offer, flags,
                                       chat, engine);
  });
  auto ringing = wait_for_ringing(bob, offer.call_id, milliseconds(10000));
  // The caller's session is left running here; its device ends it when destroyed.
  if (!ringing) return std::nullopt;
  callee.start([&bob, origin, ringing = *ringing](backend::CallEngine& engine,
                                                  const backend::SharedCallFlags& flags) {
    // The callee answers the device named in the ringing offer, as the real program would learn it
    // from its store, and not one taken from the test's own knowledge.
    return backend::answer_call_session(call_inputs(bob, ringing.sender_device_id, origin),
                                        ringing.offer, flags, engine);
  });
  return ringing;
}

// Tells whether the lines that occur in either list are exactly both lists merged, each in its own
// order. Other lines are ignored, and two empty lists match if nothing was named.
bool interleaves(const std::vector<std::string>& lines, const std::vector<std::string>& first,
                 const std::vector<std::string>& second) {
  std::vector<std::string> named;
  for (const std::string& line : lines) {
    if (std::find(first.begin(), first.end(), line) != first.end() ||
        std::find(second.begin(), second.end(), line) != second.end()) {
      named.push_back(line);
    }
  }
  // A missing or repeated line changes the count, so it is caught before the order is looked at.
  // The equal length also keeps the index below within range.
  if (named.size() != first.size() + second.size()) return false;
  // reachable[i][j]: the first i + j named lines are the first i of `first` and j of `second`.
  std::vector<std::vector<bool>> reachable(first.size() + 1,
                                           std::vector<bool>(second.size() + 1, false));
  reachable[0][0] = true;
  // A table is needed because both lists may expect the same line next. Take {a,b} and {a,c} with
  // the lines a, c, a, b: giving the first a to the first list leads nowhere, as c would then have
  // no place. Giving it to the second list works, and the table keeps both choices open. Each
  // entry is set from a smaller i or j, so it is settled by the time it is visited.
  for (std::size_t i = 0; i <= first.size(); ++i) {
    for (std::size_t j = 0; j <= second.size(); ++j) {
      // The sum reaches the full size at the last corner alone, where no next line exists to be
      // read.
      if (!reachable[i][j] || i + j == named.size()) continue;
      const std::string& next = named[i + j];
      if (i < first.size() && first[i] == next) reachable[i + 1][j] = true;
      if (j < second.size() && second[j] == next) reachable[i][j + 1] = true;
    }
  }
  return reachable[first.size()][second.size()];
}

}  // namespace zb::e2e
