/*
 * Plays a scripted peer against a DTLS endpoint and an SRTP session in one io_context, then
 * compares the outcome with what the input alone predicts. The input is split into datagrams, and
 * these are tallied by size and class before the script moves into the connection. The
 * demultiplexer reads that connection while one coroutine runs the handshake and another tries to
 * open the packets routed as SRTP. Once the context has run dry, the handshake must have failed,
 * no packet may have opened, and the demultiplexer's counters must match the tallies. Certificates
 * and SRTP sessions are kept between calls, while the connection, demultiplexer and endpoint are
 * built anew for each input.
 */
#include "dtls_input.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>

#include "dtls/demux.hpp"
#include "dtls/dtls_certificate.hpp"
#include "dtls/dtls_transport.hpp"
#include "srtp/srtp_session.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"

namespace zb::fuzz {
namespace {

using namespace zb::webrtc;
namespace net = zb::ice::net;

// The peer's datagrams in order, each read as the agent connection reads it (one longer than
// the buffer fails with "buffer: short" and is gone); then the connection ends. What the
// endpoint sends is counted and let go.
class ScriptedConn final : public net::PacketConn {
 public:
  explicit ScriptedConn(std::deque<Datagram> script) : script_(std::move(script)) {}

  boost::asio::awaitable<net::NetResult<void>> connect(ice::SocketAddr) override {
    co_return net::io_failure(net::IoKind::Other, "Not applicable");
  }
  boost::asio::awaitable<net::NetResult<std::size_t>> recv(
      std::span<std::uint8_t> buffer) override {
    // A real connection suspends between datagrams; so does this one, so readers keep up.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    // An exhausted script fails this read and each later one; that is how a reader learns that the
    // connection has ended.
    if (script_.empty()) co_return net::io_failure(net::IoKind::Other, "buffer: closed");
    // The datagram leaves the script before its length is checked, so the failing read consumes an
    // oversized one and the next read goes on with its successor.
    const Datagram next = std::move(script_.front());
    script_.pop_front();
    std::copy_n(next.begin(), std::min(next.size(), buffer.size()), buffer.begin());
    if (next.size() > buffer.size()) co_return net::io_failure(net::IoKind::Other, "buffer: short");
    co_return next.size();
  }
  boost::asio::awaitable<net::NetResult<net::Received>> recv_from(
      std::span<std::uint8_t>) override {
    co_return net::io_failure(net::IoKind::Other, "Not applicable");
  }
  boost::asio::awaitable<net::NetResult<std::size_t>> send(
      std::span<const std::uint8_t> bytes) override {
    // The script does not react to what is sent, so the peer's datagrams stay the same whatever
    // the endpoint answers.
    co_return bytes.size();
  }
  boost::asio::awaitable<net::NetResult<std::size_t>> send_to(std::span<const std::uint8_t>,
                                                              ice::SocketAddr) override {
    co_return net::io_failure(net::IoKind::Other, "Not applicable");
  }
  net::NetResult<ice::SocketAddr> local_addr() const override {
    return net::io_failure(net::IoKind::AddrNotAvailable, "Addr Not Available");
  }
  std::optional<ice::SocketAddr> remote_addr() const override { return std::nullopt; }
  boost::asio::awaitable<net::NetResult<void>> close() override {
    // Closing leaves the script alone: datagrams still queued can be read afterwards.
    co_return net::NetResult<void>{};
  }

 private:
  std::deque<Datagram> script_;
};

// The endpoint's certificate and the one it pins, made once: the input never holds the
// pinned certificate's key.
struct Certificates {
  std::shared_ptr<const DtlsCertificate> own;
  // Only this certificate's fingerprint is given to the endpoint; its key takes no part in the
  // exchange.
  std::shared_ptr<const DtlsCertificate> pinned;
};

// Generates both certificates on the first call and keeps the result, a failure included: if
// either cannot be made, later calls return null as well. The pointer refers to a function-local
// static, so callers must not free it.
const Certificates* certificates() {
  static const auto made = [] {
    auto own = DtlsCertificate::generate(SystemRandom::instance());
    auto pinned = DtlsCertificate::generate(SystemRandom::instance());
    if (!own || !pinned) return std::optional<Certificates>();
    return std::optional<Certificates>(
        Certificates{std::make_shared<const DtlsCertificate>(std::move(*own)),
                     std::make_shared<const DtlsCertificate>(std::move(*pinned))});
  }();
  return made ? &*made : nullptr;
}

// An SRTP session per profile with secret keys, made once: libsrtp's crypto back end is costly
// to set up, and what a session has seen before does not change what must never open.
SrtpSession* secret_session(SrtpProfile profile) {
  const auto make = [](SrtpProfile chosen) -> std::optional<SrtpSession> {
    const SrtpSecretLengths lengths = srtp_secret_lengths(chosen);
    SrtpMasterSecrets secrets;
    secrets.profile = chosen;
    // Key and salt of one direction share a buffer sized by the profile, and both buffers are
    // filled with random bytes drawn apart from the input.
    secrets.local.resize(lengths.key + lengths.salt);
    secrets.remote.resize(lengths.key + lengths.salt);
    SystemRandom::instance().fill(secrets.local);
    SystemRandom::instance().fill(secrets.remote);
    auto session = SrtpSession::create(secrets);
    if (!session) return std::nullopt;
    return std::move(*session);
  };
  // The first call makes both sessions, whichever profile it asks for; an empty optional records a
  // failure for good.
  static std::optional<SrtpSession> gcm = make(SrtpProfile::AeadAes128Gcm);
  static std::optional<SrtpSession> counter_mode = make(SrtpProfile::Aes128CmSha1_80);
  auto& chosen = profile == SrtpProfile::AeadAes128Gcm ? gcm : counter_mode;
  return chosen ? &*chosen : nullptr;
}

// Cuts the input into datagrams without refusing any of it. The bytes 00 02 AA BB 00 05 CC give
// {AA, BB} and {CC}, since the second length asks for five bytes and one is left. A length of zero
// gives an empty datagram, which stays in the script.
std::deque<Datagram> split_datagrams(const std::uint8_t* data, std::size_t size) {
  std::deque<Datagram> datagrams;
  std::size_t at = 0;
  while (at < size) {
    // A single leftover byte cannot hold a length, so it becomes a datagram by itself.
    if (size - at < 2) {
      datagrams.emplace_back(data + at, data + size);
      break;
    }
    // The shift binds tighter than the bitwise or: the bytes 01 2C give 256 + 44 = 300.
    const std::size_t length = std::size_t{data[at]} << 8 | data[at + 1];
    at += 2;
    const std::size_t taken = std::min(length, size - at);
    datagrams.emplace_back(data + at, data + at + taken);
    at += taken;
  }
  return datagrams;
}

}  // namespace

// Writes the form that split_datagrams takes apart. The length field holds 16 bits, so a datagram
// must not exceed 65,535 bytes if the input is to split back into the same list.
std::string encode_dtls_input(std::uint8_t flags,
                              const std::vector<std::vector<std::uint8_t>>& datagrams) {
  std::string input(1, static_cast<char>(flags));
  for (const auto& datagram : datagrams) {
    input.push_back(static_cast<char>(datagram.size() >> 8));
    input.push_back(static_cast<char>(datagram.size() & 0xFF));
    input.append(datagram.begin(), datagram.end());
  }
  return input;
}

std::optional<std::string> check_dtls_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return std::nullopt;
  const Certificates* made = certificates();
  if (made == nullptr) return "no certificate could be made";
  const bool client = (data[0] & 1) != 0;
  const SrtpProfile profile =
      (data[0] & 2) != 0 ? SrtpProfile::Aes128CmSha1_80 : SrtpProfile::AeadAes128Gcm;
  std::deque<Datagram> script = split_datagrams(data + 1, size - 1);

  // Size is judged before class, so a datagram longer than the receive buffer counts once, as
  // oversized, whatever its bytes look like. DTLS datagrams enter none of the three tallies; they
  // bear on the handshake alone.
  std::size_t oversized = 0;
  std::size_t unclassified = 0;
  std::size_t srtp = 0;
  for (const auto& datagram : script) {
    const PacketClass kind = classify_packet(datagram);
    if (datagram.size() > Demultiplexer::kDefaultReceiveSize) {
      ++oversized;
    } else if (kind == PacketClass::Rtp || kind == PacketClass::Rtcp) {
      ++srtp;
    } else if (kind != PacketClass::Dtls) {
      ++unclassified;
    }
  }

  SrtpSession* session = secret_session(profile);
  if (session == nullptr) return "no SRTP session could be made";
  // The script is moved away here, so the tallies above have to be complete by now. The
  // demultiplexer and the endpoint share this one connection.
  const auto conn = std::make_shared<ScriptedConn>(std::move(script));
  Demultiplexer demux(conn, 0);
  VirtualClock clock;
  // Seeded from the input's size, so the same input gets the same draws from this source in each
  // run. The certificates and SRTP keys come from the system's source instead and differ between
  // processes.
  SeededRandom random(size);
  auto transport = DtlsTransport::create({made->own,
                                          client ? DtlsRole::Client : DtlsRole::Server,
                                          {made->pinned->fingerprint()},
                                          conn,
                                          demux.take_dtls(),
                                          {}},
                                         clock, random);
  if (!transport) return "no DTLS endpoint: " + transport.error().to_string();

  // Stays empty unless the handshake coroutine reaches its end, which tells a hang from a failure.
  // It and the two counters are declared outside the block because the coroutines write to them by
  // reference.
  std::optional<Result<SrtpMasterSecrets>> outcome;
  std::size_t delivered = 0;
  std::size_t opened = 0;
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, demux.run(), boost::asio::detached);
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { outcome = co_await (*transport)->handshake(); },
        boost::asio::detached);
    // The SRTP stream is taken while this lambda is built, before io.run() lets the demultiplexer
    // read its first datagram.
    boost::asio::co_spawn(
        io,
        [&, packets = demux.take_srtp()]() mutable -> boost::asio::awaitable<void> {
          while (auto packet = co_await packets.receive()) {
            // Counted before the attempt to open it, so a packet that is refused still counts as
            // routed.
            ++delivered;
            const std::size_t length = packet->size();
            const auto plain = classify_packet(*packet) == PacketClass::Rtcp
                                   ? session->unprotect_rtcp(*packet, length)
                                   : session->unprotect_rtp(*packet, length);
            if (plain) ++opened;
          }
        },
        boost::asio::detached);
    // Returns when no work is left in the context, so the checks below see final values.
    io.run();
  }

  // An empty outcome has to be ruled out first, because the next check looks at the result inside
  // it.
  if (!outcome) return "the handshake did not end with its connection";
  if (outcome->has_value()) return "the handshake yielded SRTP secrets";
  if ((*transport)->state() != DtlsTransportState::Failed) return "the endpoint did not fail";
  if (opened != 0) return "an SRTP packet opened without its secrets";
  const DemuxCounters& counters = demux.counters();
  if (counters.oversized.load() != oversized) return "an oversized datagram went uncounted";
  if (counters.unclassified.load() != unclassified)
    return "an unclassified datagram went uncounted";
  // A full queue may drop packets, so delivered and overflowed ones are added up: of 10 SRTP
  // datagrams, 7 delivered and 3 overflowed pass, while 7 and 2 do not. The test is one-sided, and
  // a larger sum passes.
  if (delivered + counters.overflowed.load() < srtp) return "an SRTP datagram was lost uncounted";
  return std::nullopt;
}

}  // namespace zb::fuzz
