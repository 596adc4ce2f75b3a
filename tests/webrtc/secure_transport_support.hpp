#pragma once

// What the secure-transport tests build on: an in-memory datagram pipe between two packet
// connections whose fate rule can drop, delay or pass each datagram, and a fixture that runs a
// DTLS endpoint with its demultiplexer on each end of a pair of connections.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "dtls/demux.hpp"
#include "dtls/dtls_certificate.hpp"
#include "dtls/dtls_transport.hpp"
#include "net/packet_conn.hpp"
#include "srtp/srtp_session.hpp"
#include "srtp/srtp_transport.hpp"
#include "zb/base/async/channel.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"

namespace zb::webrtc::test {

namespace net = ice::net;
using ice::SocketAddr;

// What happens to one datagram: delivered after `delay`, or lost.
struct Fate {
  bool lost = false;
  std::chrono::milliseconds delay{0};
};
// Decides the fate of the n-th datagram (from 0) that one end sends.
using FateRule = std::function<Fate(std::size_t index, const Datagram& datagram)>;

// One end of the pipe. Reads hand out whole datagrams in arrival order and fail as the agent
// connection does for a datagram longer than the buffer ("buffer: short", the datagram gone).
class PipeEnd final : public net::PacketConn {
 public:
  PipeEnd() = default;

  void link(std::shared_ptr<PipeEnd> peer) { peer_ = std::move(peer); }
  void set_rule(FateRule rule) { rule_ = std::move(rule); }
  // Everything this end sent, before its fate.
  const std::vector<Datagram>& sent() const { return sent_; }
  // Ends the reader of this end once the queue is drained.
  void close_inbox() {
    inbox_open_ = false;
    inbox_.sender.reset();
  }
  // Queues a datagram as if the peer had sent it; a closed inbox drops it.
  void inject(Datagram datagram) {
    if (inbox_open_) inbox_.sender.try_send(std::move(datagram));
  }

  boost::asio::awaitable<net::NetResult<void>> connect(SocketAddr) override {
    co_return not_applicable();
  }
  boost::asio::awaitable<net::NetResult<std::size_t>> recv(
      std::span<std::uint8_t> buffer) override {
    auto datagram = co_await inbox_.receiver.receive();
    if (!datagram) co_return net::io_failure(net::IoKind::Other, "buffer: closed");
    const std::size_t copied = std::min(datagram->size(), buffer.size());
    std::copy_n(datagram->begin(), copied, buffer.begin());
    if (copied < datagram->size()) co_return net::io_failure(net::IoKind::Other, "buffer: short");
    co_return copied;
  }
  boost::asio::awaitable<net::NetResult<net::Received>> recv_from(
      std::span<std::uint8_t>) override {
    co_return not_applicable();
  }
  boost::asio::awaitable<net::NetResult<std::size_t>> send(
      std::span<const std::uint8_t> bytes) override {
    Datagram datagram(bytes.begin(), bytes.end());
    sent_.push_back(datagram);
    const Fate fate = rule_ ? rule_(sent_.size() - 1, datagram) : Fate{};
    if (fate.lost) co_return bytes.size();
    auto peer = peer_.lock();
    if (!peer) co_return bytes.size();
    if (fate.delay.count() == 0) {
      peer->inject(std::move(datagram));
      co_return bytes.size();
    }
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        executor,
        [](std::weak_ptr<PipeEnd> to, Datagram late,
           std::chrono::milliseconds delay) -> boost::asio::awaitable<void> {
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
          co_await timer.async_wait(boost::asio::use_awaitable);
          if (auto end = to.lock()) end->inject(std::move(late));
        }(peer_, std::move(datagram), fate.delay),
        boost::asio::detached);
    co_return bytes.size();
  }
  boost::asio::awaitable<net::NetResult<std::size_t>> send_to(std::span<const std::uint8_t>,
                                                              SocketAddr) override {
    co_return not_applicable();
  }
  net::NetResult<SocketAddr> local_addr() const override { return not_applicable(); }
  std::optional<SocketAddr> remote_addr() const override { return std::nullopt; }
  boost::asio::awaitable<net::NetResult<void>> close() override {
    co_return net::NetResult<void>{};
  }

 private:
  static std::unexpected<net::NetError> not_applicable() {
    return net::io_failure(net::IoKind::Other, "Not applicable");
  }

  Channel<Datagram> inbox_{4096};
  bool inbox_open_ = true;
  std::weak_ptr<PipeEnd> peer_;
  FateRule rule_;
  std::vector<Datagram> sent_;
};

inline std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> make_pipe() {
  auto a = std::make_shared<PipeEnd>();
  auto b = std::make_shared<PipeEnd>();
  a->link(b);
  b->link(a);
  return {a, b};
}

// Settings that retransmit soon, so that tests with loss end quickly.
inline DtlsSettings quick_settings() {
  DtlsSettings settings;
  settings.first_retransmission = std::chrono::milliseconds(20);
  settings.handshake_limit = std::chrono::seconds(20);
  return settings;
}

// One endpoint: its certificate, demultiplexer, DTLS transport and the handshake's outcome.
struct Endpoint {
  std::shared_ptr<const DtlsCertificate> certificate;
  std::shared_ptr<net::PacketConn> conn;
  std::unique_ptr<Demultiplexer> demux;
  std::unique_ptr<DtlsTransport> dtls;
  std::optional<Result<SrtpMasterSecrets>> outcome;
  std::vector<DtlsTransportState> states;

  bool connected() const { return outcome && outcome->has_value(); }
  SrtpTransport srtp() {
    auto session = SrtpSession::create(**outcome);
    if (!session) throw std::runtime_error(session.error().to_string());
    return SrtpTransport(std::move(*session), conn, demux->take_srtp());
  }
};

class SecureTransportTest : public ::testing::Test {
 protected:
  std::shared_ptr<const DtlsCertificate> new_certificate() {
    auto made = DtlsCertificate::generate(random_);
    if (!made) throw std::runtime_error(made.error().to_string());
    return std::make_shared<const DtlsCertificate>(std::move(*made));
  }

  // An endpoint on `conn` in `role` that pins `remote` and starts its handshake, then serves
  // while connected.
  Endpoint& start(Endpoint& end, std::shared_ptr<net::PacketConn> conn, DtlsRole role,
                  std::vector<sdp::Fingerprint> remote, DtlsSettings settings = quick_settings(),
                  const MonotonicClock& clock = SteadyClock::instance()) {
    if (!end.certificate) end.certificate = new_certificate();
    end.conn = conn;
    end.demux = std::make_unique<Demultiplexer>(conn, 0);
    auto made = DtlsTransport::create({end.certificate, role, std::move(remote), conn,
                                       end.demux->take_dtls(), std::move(settings)},
                                      clock, random_);
    if (!made) throw std::runtime_error(made.error().to_string());
    end.dtls = std::move(*made);
    end.dtls->set_on_state_change(
        [&end](DtlsTransportState state) { end.states.push_back(state); });
    boost::asio::co_spawn(*io_, end.demux->run(), boost::asio::detached);
    boost::asio::co_spawn(
        *io_,
        [&end]() -> boost::asio::awaitable<void> {
          end.outcome = co_await end.dtls->handshake();
          if (end.connected()) co_await end.dtls->serve();
        },
        boost::asio::detached);
    return end;
  }

  // Both ends over one pipe, each pinning the other's real fingerprint.
  void start_pair(DtlsRole first_role, DtlsSettings first = quick_settings(),
                  DtlsSettings second = quick_settings()) {
    a_.certificate = new_certificate();
    b_.certificate = new_certificate();
    const DtlsRole second_role =
        first_role == DtlsRole::Client ? DtlsRole::Server : DtlsRole::Client;
    start(a_, pipe_.first, first_role, {b_.certificate->fingerprint()}, std::move(first));
    start(b_, pipe_.second, second_role, {a_.certificate->fingerprint()}, std::move(second));
  }

  // Runs the tasks until `done` holds, on real time, for at most `limit`.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io_->restart();
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io_->run_one_for(std::chrono::milliseconds(10));
      io_->restart();
    }
    return done();
  }
  bool both_finished() {
    return run_until([this] { return a_.outcome && b_.outcome; });
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> result;
    boost::asio::co_spawn(
        *io_, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
        boost::asio::detached);
    if (!run_until([&] { return result.has_value(); }))
      throw std::runtime_error("task did not end");
    return std::move(*result);
  }
  void run(boost::asio::awaitable<void> task) {
    bool ended = false;
    boost::asio::co_spawn(
        *io_,
        [&]() -> boost::asio::awaitable<void> {
          co_await std::move(task);
          ended = true;
        },
        boost::asio::detached);
    if (!run_until([&] { return ended; })) throw std::runtime_error("task did not end");
  }

  // A fresh pipe, endpoints and run time for the next case of a table. The tasks of the last
  // case go first, before what they use.
  void reset() {
    io_.reset();
    a_ = {};
    b_ = {};
    pipe_ = make_pipe();
    io_.emplace();
  }

  SeededRandom random_{0xD715};
  std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> pipe_ = make_pipe();
  Endpoint a_;
  Endpoint b_;
  // Last, so that it goes first: the tasks it still holds end before what they use.
  std::optional<boost::asio::io_context> io_{std::in_place};
};

// A plain RTP packet: version 2, payload type 111, the sequence number and SSRC given.
inline std::vector<std::uint8_t> rtp_packet(std::uint16_t sequence, std::uint32_t ssrc,
                                            std::size_t payload = 100) {
  std::vector<std::uint8_t> packet = {0x80,
                                      111,
                                      static_cast<std::uint8_t>(sequence >> 8),
                                      static_cast<std::uint8_t>(sequence),
                                      0,
                                      0,
                                      0x03,
                                      0xC0,
                                      static_cast<std::uint8_t>(ssrc >> 24),
                                      static_cast<std::uint8_t>(ssrc >> 16),
                                      static_cast<std::uint8_t>(ssrc >> 8),
                                      static_cast<std::uint8_t>(ssrc)};
  for (std::size_t i = 0; i < payload; ++i) packet.push_back(static_cast<std::uint8_t>(i * 7));
  return packet;
}

// A receiver report with no report blocks of the SSRC given.
inline std::vector<std::uint8_t> rtcp_packet(std::uint32_t ssrc) {
  return {0x80,
          201,
          0,
          1,
          static_cast<std::uint8_t>(ssrc >> 24),
          static_cast<std::uint8_t>(ssrc >> 16),
          static_cast<std::uint8_t>(ssrc >> 8),
          static_cast<std::uint8_t>(ssrc)};
}

}  // namespace zb::webrtc::test
