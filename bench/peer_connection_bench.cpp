// Two of our peer connections in one process over loopback: from create_offer to Connected on
// both sides, trickling candidates (median of 20 printed, target under 200 ms), and the CPU
// time of the media path for 50 packets a second each way, printed.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "median.hpp"
#include "peer/webrtc_api.hpp"
#include "zb/base/async/channel.hpp"
#include "zb/base/clock.hpp"

namespace {

using namespace zb::webrtc;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Gets one entry per iteration; main takes the median once all have run.
std::vector<double> connect_ms;
// Negative means not measured, and main then leaves the line out.
double media_cpu_ms_per_second = -1;

// Unwraps a result or throws. Inside a coroutine spawned with detached the exception reaches no
// caller, so there a failed step shows as the time limit of run_until.
template <class T>
T value(zb::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().to_string());
  return std::move(*result);
}
void check(const zb::Status& status) {
  if (!status) throw std::runtime_error(status.error().to_string());
}

// Restricts both connections to loopback: loopback addresses are switched on and the filter turns
// down all others, so no real network takes part in the timing. With multicast DNS off, candidates
// carry plain addresses that need no name lookup.
WebrtcApi loopback_api() {
  SettingEngine settings;
  settings.include_loopback = true;
  settings.multicast_dns_mode = zb::ice::MdnsMode::Disabled;
  settings.ip_filter = std::make_shared<const zb::ice::net::IpFilter>(
      [](const asio::ip::address& ip) { return ip.is_loopback(); });
  MediaEngine engine;
  check(register_default_codecs(engine));
  InterceptorRegistry registry;
  register_default_interceptors(engine, registry);
  return WebrtcApi(std::move(engine), std::move(registry), std::move(settings));
}

// One end of the call. Its handlers and coroutines run on the single thread that drives the
// context, so the flag and the counter need no lock. They hold references to the Side, which
// therefore must not move or go away while the context can still run them.
struct Side {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<LocalStaticSampleTrack> track = std::make_shared<LocalStaticSampleTrack>();
  bool connected = false;
  std::size_t received = 0;
  // Holds candidates found before the other end can take them; they wait here until negotiate
  // starts the relay.
  zb::Channel<IceCandidateInit> outbox{256};
};

// Has to run once pc exists and before negotiate: the track must be there when the offer is made,
// and a handler set later could miss a candidate or a state change.
void install(asio::io_context& io, Side& side) {
  (void)side.pc->add_track(side.track);
  side.pc->on_peer_connection_state_change(
      [&side](PeerConnectionState state) -> asio::awaitable<void> {
        if (state == PeerConnectionState::Connected) side.connected = true;
        co_return;
      });
  side.pc->on_ice_candidate([&side](std::optional<IceCandidate> candidate) -> asio::awaitable<void> {
    // An empty candidate marks the end of gathering and is not passed on.
    if (candidate) (void)side.outbox.sender.try_send(candidate->to_json());
    co_return;
  });
  side.pc->on_track([&io, &side](std::shared_ptr<RemoteTrack> track, std::shared_ptr<RtpReceiver>,
                                 std::shared_ptr<RtpTransceiver>) -> asio::awaitable<void> {
    // Reading gets a coroutine of its own, so the track handler can return at once. The lambda
    // holds the track until read_rtp gives no more packets.
    asio::co_spawn(
        io,
        [&side, track]() -> asio::awaitable<void> {
          while (co_await track->read_rtp()) ++side.received;
        },
        asio::detached);
    co_return;
  });
}

// Hands candidates from one side to the other connection until the channel closes. The shared
// pointer is taken by value, so the connection lives at least as long as the relay.
asio::awaitable<void> relay(zb::ChannelReceiver<IceCandidateInit>& inbox,
                            std::shared_ptr<PeerConnection> to) {
  for (;;) {
    auto candidate = co_await inbox.receive();
    if (!candidate) co_return;
    (void)co_await to->add_ice_candidate(std::move(*candidate));
  }
}

// Exchanges offer and answer directly in memory. Each description is rebuilt from its SDP text for
// the receiving side, as if it had come over a signalling channel.
asio::awaitable<void> negotiate(asio::io_context& io, Side& a, Side& b) {
  auto offer = value(co_await a.pc->create_offer());
  check(co_await a.pc->set_local_description(offer));
  auto remote_offer = value(make_session_description(SdpType::Offer, offer.sdp));
  check(co_await b.pc->set_remote_description(std::move(remote_offer)));
  // Started only now because a connection can take remote candidates only after its remote
  // description is set. The relay in the other direction waits for the answer for the same reason.
  asio::co_spawn(io, relay(a.outbox.receiver, b.pc), asio::detached);
  auto answer = value(co_await b.pc->create_answer());
  check(co_await b.pc->set_local_description(answer));
  auto remote_answer = value(make_session_description(SdpType::Answer, answer.sdp));
  check(co_await a.pc->set_remote_description(std::move(remote_answer)));
  asio::co_spawn(io, relay(b.outbox.receiver, a.pc), asio::detached);
}

asio::awaitable<void> write_paced(std::shared_ptr<LocalStaticSampleTrack> track,
                                  std::size_t packets) {
  const auto& clock = zb::SteadyClock::instance();
  std::int64_t next = clock.now();
  for (std::size_t i = 0; i < packets; ++i) {
    MediaSample sample{std::vector<std::uint8_t>(80, static_cast<std::uint8_t>(i)), 20ms, {}};
    if (!co_await track->write_sample(std::move(sample))) co_return;
    // The next deadline is counted from the previous one and not from the current time, so a late
    // wake-up does not add up: 100 packets take 2 seconds.
    next += std::chrono::nanoseconds(20ms).count();
    co_await clock.sleep_until(next);
  }
}

// CPU time of the whole process, all threads included: 1 s and 500,000,000 ns give 1500.
double process_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Drives the context in slices of up to 10 ms and looks at the condition between them, so a wait
// can end that much after the condition came true.
template <class Done>
void run_until(asio::io_context& io, Done done, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("timed out");
    // A context that ran out of work stays stopped, and run_for would return at once without this.
    io.restart();
    io.run_for(10ms);
  }
}

void BM_PeerConnectionConnectOverLoopback(benchmark::State& state) {
  const WebrtcApi api = loopback_api();
  bool measure_media = true;
  for (auto _ : state) {
    // Held in an optional so that it can be destroyed by hand at the end of the iteration; as a
    // plain local declared first it would outlive a and b.
    std::optional<asio::io_context> io(std::in_place);
    Side a;
    Side b;
    bool made = false;
    asio::co_spawn(
        *io,
        [&]() -> asio::awaitable<void> {
          RtcConfiguration configuration;
          a.pc = value(co_await api.new_peer_connection(configuration));
          b.pc = value(co_await api.new_peer_connection(configuration));
          made = true;
        },
        asio::detached);
    run_until(*io, [&] { return made; });
    install(*io, a);
    install(*io, b);
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(*io, negotiate(*io, a, b), asio::detached);
    run_until(*io, [&] { return a.connected && b.connected; });
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - started;
    connect_ms.push_back(took.count());
    // Manual time is given in seconds: 150 ms becomes 0.15.
    state.SetIterationTime(took.count() / 1000);

    // Only the first iteration measures media, since it adds two seconds.
    if (measure_media) {
      // Two seconds of 50 packets a second each way.
      measure_media = false;
      constexpr std::size_t kPackets = 100;
      const double cpu_before = process_cpu_ms();
      const auto media_started = std::chrono::steady_clock::now();
      asio::co_spawn(*io, write_paced(a.track, kPackets), asio::detached);
      asio::co_spawn(*io, write_paced(b.track, kPackets), asio::detached);
      // Waits for 98 of the 100 packets on each side, so one or two lost ones do not run into the
      // time limit.
      run_until(*io, [&] { return a.received >= kPackets - 2 && b.received >= kPackets - 2; });
      const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - media_started;
      // CPU time is divided by the wall time: 30 ms used over 2 seconds give 15 ms per second.
      media_cpu_ms_per_second = (process_cpu_ms() - cpu_before) / wall.count();
    }

    bool closed = false;
    asio::co_spawn(
        *io,
        [&]() -> asio::awaitable<void> {
          (void)co_await a.pc->close();
          (void)co_await b.pc->close();
          closed = true;
        },
        asio::detached);
    run_until(*io, [&] { return closed; });
    a.pc.reset();
    b.pc.reset();
    // The context goes before a and b do, because what is left in it can refer to them: a relay
    // waits on an outbox that nobody closes.
    io.reset();
  }
}
// Manual time keeps set-up, media and closing out of the result. The fixed count gives the median
// its 20 values.
BENCHMARK(BM_PeerConnectionConnectOverLoopback)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Stays empty when a command-line filter leaves the benchmark out.
  if (!connect_ms.empty()) {
    std::printf("Peer connection, create_offer to Connected on both sides, median of %zu: %.2f ms "
                "(target under 200 ms)\n",
                connect_ms.size(), zb::bench::median(connect_ms));
  }
  if (media_cpu_ms_per_second >= 0) {
    std::printf("Media path, 50 packets a second each way: %.2f ms of CPU per second\n",
                media_cpu_ms_per_second);
  }
  benchmark::Shutdown();
  return 0;
}
