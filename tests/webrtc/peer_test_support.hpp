#pragma once

// What the peer-connection tests build on: two of our connections in one process on loopback
// (loopback addresses only, multicast DNS off), a test relay that carries their descriptions and
// trickled candidates, the record of what each side's handlers saw, and Opus made and decoded
// with libopus.

#include <opus/opus.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "peer/webrtc_api.hpp"
#include "zb/base/async/channel.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"

namespace zb::webrtc::test {

using namespace std::chrono_literals;

// Settings that keep the agent on loopback.
// The SSRC and CNAME that a description's audio section announces ("a=ssrc:N cname:X").
struct AnnouncedStream {
  std::uint32_t ssrc = 0;
  std::string cname;
};
inline AnnouncedStream announced_stream(SdpType type, const std::string& sdp) {
  auto description = make_session_description(type, sdp);
  if (!description || description->session.media.empty()) throw std::runtime_error("no SDP");
  for (const auto& line : description->session.media[0].ssrcs) {
    if (line.attribute == "cname" && line.value) return {line.ssrc, *line.value};
  }
  throw std::runtime_error("no a=ssrc cname line");
}

inline SettingEngine loopback_settings() {
  SettingEngine settings;
  settings.include_loopback = true;
  settings.multicast_dns_mode = ice::MdnsMode::Disabled;
  settings.ip_filter = std::make_shared<const ice::net::IpFilter>(
      [](const boost::asio::ip::address& ip) { return ip.is_loopback(); });
  return settings;
}

inline WebrtcApi make_api(SettingEngine settings) {
  MediaEngine engine;
  if (!register_default_codecs(engine)) throw std::runtime_error("default codecs");
  InterceptorRegistry registry;
  register_default_interceptors(engine, registry);
  return WebrtcApi(std::move(engine), std::move(registry), std::move(settings));
}

// One side: its connection, track and sender, and what its handlers saw.
struct PeerSide {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<LocalStaticSampleTrack> track = std::make_shared<LocalStaticSampleTrack>();
  std::shared_ptr<RtpSender> sender;
  std::vector<PeerConnectionState> states;
  std::vector<IceCandidateInit> candidates;
  bool gathering_ended = false;
  std::vector<std::shared_ptr<RemoteTrack>> tracks;
  std::vector<RtpPacket> received;
  std::vector<std::vector<RtcpPacket>> rtcp;
  // Trickled candidates on their way to the other side.
  std::optional<Channel<IceCandidateInit>> outbox{std::in_place, 256};

  bool saw(PeerConnectionState state) const {
    return std::ranges::find(states, state) != states.end();
  }
};

class PeerPairTest : public ::testing::Test {
 protected:
  // The connections' sockets belong to the run time: the sides go first, then the tasks that
  // still hold a connection, with the run time.
  ~PeerPairTest() override {
    for (PeerSide* side : {&a_, &b_}) {
      side->pc.reset();
      side->tracks.clear();
      side->sender.reset();
    }
    io_.reset();
  }

  // Both connections, each with its track and the handlers that record into the side; the
  // track handler starts a reader that keeps every packet of the remote track.
  void make_pair(const SettingEngine& settings, RtcConfiguration configuration = {}) {
    api_.emplace(make_api(settings));
    for (PeerSide* side : {&a_, &b_}) {
      auto made = run(api_->new_peer_connection(configuration));
      if (!made) throw std::runtime_error(made.error().to_string());
      side->pc = *made;
      side->sender = *side->pc->add_track(side->track);
      install_handlers(*side);
    }
  }

  void install_handlers(PeerSide& side) {
    side.pc->on_peer_connection_state_change(
        [&side](PeerConnectionState state) -> boost::asio::awaitable<void> {
          side.states.push_back(state);
          co_return;
        });
    side.pc->on_ice_candidate(
        [&side](std::optional<IceCandidate> candidate) -> boost::asio::awaitable<void> {
          if (!candidate) {
            side.gathering_ended = true;
            co_return;
          }
          side.candidates.push_back(candidate->to_json());
          if (side.outbox) (void)side.outbox->sender.try_send(candidate->to_json());
        });
    side.pc->on_track([this, &side](std::shared_ptr<RemoteTrack> track, std::shared_ptr<RtpReceiver>,
                                    std::shared_ptr<RtpTransceiver>) -> boost::asio::awaitable<void> {
      side.tracks.push_back(track);
      boost::asio::co_spawn(
          *io_,
          [&side, track]() -> boost::asio::awaitable<void> {
            for (;;) {
              auto packet = co_await track->read_rtp();
              if (!packet) co_return;
              side.received.push_back(std::move(*packet));
            }
          },
          boost::asio::detached);
      co_return;
    });
  }

  // Offer from a, answer from b, each description through the text a peer would get; the
  // candidates of each side trickle to the other once it has its remote description. The edits
  // may change the texts on their way.
  void negotiate(std::function<void(std::string&)> edit_answer = {},
                 std::function<void(std::string&)> edit_offer = {}) {
    run([&]() -> boost::asio::awaitable<bool> {
      auto offer = value(co_await a_.pc->create_offer());
      check(co_await a_.pc->set_local_description(offer));
      std::string offered = offer.sdp;
      if (edit_offer) edit_offer(offered);
      // Named descriptions: the compiler destroys a temporary argument of a coroutine twice.
      auto remote_offer = value(make_session_description(SdpType::Offer, offered));
      check(co_await b_.pc->set_remote_description(std::move(remote_offer)));
      relay(a_, b_);
      auto answer = value(co_await b_.pc->create_answer());
      check(co_await b_.pc->set_local_description(answer));
      std::string text = answer.sdp;
      if (edit_answer) edit_answer(text);
      auto remote_answer = value(make_session_description(SdpType::Answer, text));
      check(co_await a_.pc->set_remote_description(std::move(remote_answer)));
      relay(b_, a_);
      co_return true;
    }());
  }

  // Carries `from`'s trickled candidates to `to` in their order, unless `from` keeps them.
  void relay(PeerSide& from, PeerSide& to) {
    if (!from.outbox) return;
    boost::asio::co_spawn(
        *io_,
        [](ChannelReceiver<IceCandidateInit>& inbox,
           std::shared_ptr<PeerConnection> pc) -> boost::asio::awaitable<void> {
          for (;;) {
            auto candidate = co_await inbox.receive();
            if (!candidate) co_return;
            const auto added = co_await pc->add_ice_candidate(std::move(*candidate));
            if (!added) ADD_FAILURE() << added.error().to_string();
          }
        }(from.outbox->receiver, to.pc),
        boost::asio::detached);
  }

  bool both_connected() {
    return run_until([&] {
      return a_.saw(PeerConnectionState::Connected) && b_.saw(PeerConnectionState::Connected);
    });
  }

  // Runs the tasks until `done` holds, for at most `limit` of real time. On the virtual clock,
  // each pass that finds nothing ready moves the clock on by `step`.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io_->restart();
      const auto ran = io_->run_for(virtual_ ? 1ms : 10ms);
      if (virtual_ && ran == 0) virtual_->advance(step_);
    }
    return done();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> result;
    boost::asio::co_spawn(
        *io_, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
        boost::asio::detached);
    if (!run_until([&] { return result.has_value(); })) throw std::runtime_error("task hung");
    return std::move(*result);
  }

  template <class T>
  static T value(Result<T> result) {
    if (!result) throw std::runtime_error(result.error().to_string());
    return std::move(*result);
  }
  static void check(const Status& status) {
    if (!status) throw std::runtime_error(status.error().to_string());
  }

  // Writes `packets` on `side`'s track at a 20 ms pace, one every 20 ms of the clock.
  void write_paced(PeerSide& side, const std::vector<std::vector<std::uint8_t>>& packets,
                   const MonotonicClock& clock) {
    boost::asio::co_spawn(
        *io_,
        [](std::shared_ptr<LocalStaticSampleTrack> track, std::vector<std::vector<std::uint8_t>> all,
           const MonotonicClock& pace) -> boost::asio::awaitable<void> {
          std::int64_t next = pace.now();
          for (auto& packet : all) {
            MediaSample sample{std::move(packet), 20ms, {}};
            const auto written = co_await track->write_sample(std::move(sample));
            if (!written) co_return;
            next += std::chrono::nanoseconds(20ms).count();
            co_await pace.sleep_until(next);
          }
        }(side.track, packets, clock),
        boost::asio::detached);
  }

  std::optional<WebrtcApi> api_;
  PeerSide a_;
  PeerSide b_;
  // Set for the rows that run on the virtual clock.
  VirtualClock* virtual_ = nullptr;
  std::chrono::milliseconds step_{5};
  // Last, so that it goes first: its tasks end before what they use.
  std::optional<boost::asio::io_context> io_{std::in_place};
};

// 20 ms frames of a sine at `hertz`, mono at 48 kHz, encoded with libopus.
inline std::vector<std::vector<std::uint8_t>> opus_tone(double hertz, std::size_t frames) {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
  if (error != OPUS_OK) throw std::runtime_error("opus encoder");
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<opus_int16> pcm(960);
  std::size_t sample = 0;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    for (auto& value : pcm) {
      value = static_cast<opus_int16>(
          12000 * std::sin(2 * std::numbers::pi * hertz * static_cast<double>(sample++) / 48000));
    }
    std::vector<std::uint8_t> packet(1500);
    const int size = opus_encode(encoder, pcm.data(), 960, packet.data(),
                                 static_cast<opus_int32>(packet.size()));
    if (size < 0) throw std::runtime_error("opus encode");
    packet.resize(static_cast<std::size_t>(size));
    packets.push_back(std::move(packet));
  }
  opus_encoder_destroy(encoder);
  return packets;
}

// The packets decoded with libopus, mono at 48 kHz.
inline std::vector<float> opus_decode_all(const std::vector<RtpPacket>& packets) {
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
  if (error != OPUS_OK) throw std::runtime_error("opus decoder");
  std::vector<float> pcm;
  std::vector<float> frame(5760);
  for (const auto& packet : packets) {
    const int samples =
        opus_decode_float(decoder, packet.payload.data(), static_cast<opus_int32>(packet.payload.size()),
                          frame.data(), static_cast<int>(frame.size()), 0);
    if (samples < 0) throw std::runtime_error("opus decode");
    pcm.insert(pcm.end(), frame.begin(), frame.begin() + samples);
  }
  opus_decoder_destroy(decoder);
  return pcm;
}

// The frequency from 100 to 4000 Hz, in 2 Hz steps, with the most energy in `pcm`.
inline double dominant_frequency(std::span<const float> pcm) {
  double best_energy = -1;
  double best = 0;
  for (double hertz = 100; hertz <= 4000; hertz += 2) {
    double re = 0;
    double im = 0;
    for (std::size_t i = 0; i < pcm.size(); ++i) {
      const double phase = 2 * std::numbers::pi * hertz * static_cast<double>(i) / 48000;
      re += pcm[i] * std::cos(phase);
      im += pcm[i] * std::sin(phase);
    }
    const double energy = re * re + im * im;
    if (energy > best_energy) {
      best_energy = energy;
      best = hertz;
    }
  }
  return best;
}

}  // namespace zb::webrtc::test
