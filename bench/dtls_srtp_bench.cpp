// The call's secure transport. SRTP protect plus unprotect of 100-byte RTP packets through the
// session wrapper, against bare libsrtp2 calls with the same policies in the same run (ratio
// printed, target at least 0.9), for both profiles; and a DTLS handshake between two endpoints
// over loopback UDP sockets (median printed, target under 50 ms).

#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "dtls/demux.hpp"
#include "dtls/dtls_certificate.hpp"
#include "dtls/dtls_transport.hpp"
#include "median.hpp"
#include "net/net.hpp"
#include "ratio_reporter.hpp"
#include "srtp/srtp_session.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"

namespace {

using namespace zb::webrtc;

// The packet is 100 bytes in all, 12 of them the RTP header, which leaves 88 bytes of payload.
constexpr std::size_t kPayload = 100 - 12;

// The secrets of one direction, the same for sender and receiver.
SrtpMasterSecrets mirrored(SrtpProfile profile, bool sender) {
  // The profile decides the lengths. Key and salt lie one after the other in a single buffer, the
  // form in which libsrtp reads a master key.
  const SrtpSecretLengths lengths = srtp_secret_lengths(profile);
  SrtpMasterSecrets secrets;
  secrets.profile = profile;
  secrets.local.resize(lengths.key + lengths.salt);
  secrets.remote.resize(lengths.key + lengths.salt);
  // The two seeds change places with the role: seed 1 fills the sender's local and the receiver's
  // remote secret, seed 2 the other direction. The buffers must have their size by now, because
  // fill writes over what is there and does not grow it.
  zb::SeededRandom(1).fill(sender ? secrets.local : secrets.remote);
  zb::SeededRandom(2).fill(sender ? secrets.remote : secrets.local);
  return secrets;
}

// Writes a whole plain packet, which needs at least 100 bytes in the buffer. The sequence number
// goes in high byte first, so 258 becomes 1, 2. Both the wrapper's loop and the bare loop call it,
// so its cost falls on both sides of the ratio.
void write_header(std::vector<std::uint8_t>& buffer, std::uint16_t sequence) {
  const std::uint8_t header[12] = {0x80,
                                   111,
                                   static_cast<std::uint8_t>(sequence >> 8),
                                   static_cast<std::uint8_t>(sequence),
                                   0,
                                   0,
                                   0,
                                   0,
                                   1,
                                   2,
                                   3,
                                   4};
  std::copy(std::begin(header), std::end(header), buffer.begin());
  std::fill(buffer.begin() + 12, buffer.begin() + 12 + kPayload, 0x5A);
}

// Protects and unprotects in place in one buffer, with a session for each end. Every packet
// carries the next sequence number, since the receiver's replay check would refuse a repeated one;
// after 65,535 the counter wraps to 0, which SRTP takes as a normal rollover.
void BM_SessionProtectUnprotect(benchmark::State& state, SrtpProfile profile) {
  auto sender = SrtpSession::create(mirrored(profile, true)).value();
  auto receiver = SrtpSession::create(mirrored(profile, false)).value();
  // Protecting makes the packet longer where it lies, so the buffer needs room for the trailer
  // behind the 100 bytes.
  std::vector<std::uint8_t> buffer(12 + kPayload + SrtpSession::kMaxTrailer);
  std::uint16_t sequence = 0;
  for (auto _ : state) {
    write_header(buffer, ++sequence);
    const auto size = sender.protect_rtp(buffer, 12 + kPayload);
    // The receiver has to be given the length after protection, not the 100 bytes that went in, or
    // the authentication tag would be cut off.
    const auto plain = receiver.unprotect_rtp(buffer, size.value());
    benchmark::DoNotOptimize(plain.value());
  }
  // A packet counts once, although it is both protected and unprotected: 1,000 iterations count as
  // 100,000 bytes. The bare loop counts the same way.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (12 + kPayload)));
}

// Makes a libsrtp session with one wildcard policy, which serves any SSRC in the given direction.
// The caller owns the session and must release it with srtp_dealloc.
srtp_t bare_session(SrtpProfile profile, const std::vector<std::uint8_t>& key,
                    srtp_ssrc_type_t direction) {
  // Zeroed first, because libsrtp follows the policy's next pointer as a list and a null one ends
  // it.
  srtp_policy_t policy{};
  set_crypto_policies(profile, policy);
  policy.ssrc.type = direction;
  // The field is not const in libsrtp's struct, hence the cast. The policy only points at the key,
  // so the vector must live until srtp_create returns.
  policy.key = const_cast<unsigned char*>(key.data());
  srtp_t session = nullptr;
  if (srtp_create(&session, &policy) != srtp_err_status_ok) throw std::runtime_error("srtp_create");
  return session;
}

void BM_BareLibsrtp(benchmark::State& state, SrtpProfile profile) {
  // The wrapper has set libsrtp up once for the process.
  (void)SrtpSession::create(mirrored(profile, true));
  const auto secrets = mirrored(profile, true);
  // Both sessions take the same secret, because one direction is all this loop needs: what the
  // outbound session protects, the inbound one can open.
  srtp_t sender = bare_session(profile, secrets.local, ssrc_any_outbound);
  srtp_t receiver = bare_session(profile, secrets.local, ssrc_any_inbound);
  std::vector<std::uint8_t> buffer(12 + kPayload + SRTP_MAX_TRAILER_LEN + 4);
  std::uint16_t sequence = 0;
  for (auto _ : state) {
    write_header(buffer, ++sequence);
    // libsrtp reads and writes the length through this variable: with the 16-byte tag of GCM it
    // goes from 100 to 116 and back to 100, with the 10-byte tag of AES-CM to 110 and back.
    int size = static_cast<int>(12 + kPayload);
    if (srtp_protect(sender, buffer.data(), &size) != srtp_err_status_ok)
      state.SkipWithError("protect");
    if (srtp_unprotect(receiver, buffer.data(), &size) != srtp_err_status_ok)
      state.SkipWithError("unprotect");
    benchmark::DoNotOptimize(size);
  }
  srtp_dealloc(sender);
  srtp_dealloc(receiver);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (12 + kPayload)));
}

// The second argument becomes part of the benchmark's name, as in BM_BareLibsrtp/Gcm. The main
// function looks results up by these names, so a rename has to be made in both places.
BENCHMARK_CAPTURE(BM_SessionProtectUnprotect, Gcm, SrtpProfile::AeadAes128Gcm);
BENCHMARK_CAPTURE(BM_BareLibsrtp, Gcm, SrtpProfile::AeadAes128Gcm);
BENCHMARK_CAPTURE(BM_SessionProtectUnprotect, AesCm, SrtpProfile::Aes128CmSha1_80);
BENCHMARK_CAPTURE(BM_BareLibsrtp, AesCm, SrtpProfile::Aes128CmSha1_80);

// Outlives the benchmark function so that the main function can print the median. The library may
// call the function several times while it looks for an iteration count, and the times of those
// calls are kept too.
std::vector<double> handshake_ms;

// One endpoint of the loopback handshake.
struct Side {
  // Members are destroyed from the last to the first, so the transport goes before the
  // demultiplexer it reads from, and both before this handle on the socket.
  std::shared_ptr<zb::ice::net::PacketConn> conn;
  std::unique_ptr<Demultiplexer> demux;
  std::unique_ptr<DtlsTransport> dtls;
  // Empty while the handshake runs. Once set, it holds either the secrets or the error, so being
  // set does not mean success.
  std::optional<zb::Result<SrtpMasterSecrets>> outcome;
};

void BM_DtlsHandshakeOverLoopback(benchmark::State& state) {
  zb::ice::net::SystemNet net;
  zb::SeededRandom random(3);
  const auto certificate = [&] {
    return std::make_shared<const DtlsCertificate>(DtlsCertificate::generate(random).value());
  };
  // Made once, outside the loop, so that generating keys is not part of any handshake time.
  const auto client_certificate = certificate();
  const auto server_certificate = certificate();
  // Port 0 lets the system pick a free port for each socket; the real one is read back from the
  // bound socket when the two are linked.
  const zb::ice::SocketAddr loopback{boost::asio::ip::make_address("127.0.0.1"), 0};
  for (auto _ : state) {
    boost::asio::io_context io;
    Side client;
    Side server;
    const auto bind = [&](Side& side) -> boost::asio::awaitable<void> {
      side.conn = (co_await net.bind_udp(loopback)).value();
    };
    boost::asio::co_spawn(io, bind(client), boost::asio::detached);
    boost::asio::co_spawn(io, bind(server), boost::asio::detached);
    // Both sockets must be bound before either address can be read. The run ends when no work is
    // left and leaves the context stopped, so without the restart the next run would return at
    // once.
    io.run();
    io.restart();
    const auto link = [&](Side& from, Side& to) -> boost::asio::awaitable<void> {
      (void)co_await from.conn->connect(to.conn->local_addr().value());
    };
    boost::asio::co_spawn(io, link(client, server), boost::asio::detached);
    boost::asio::co_spawn(io, link(server, client), boost::asio::detached);
    io.run();
    io.restart();

    // Taken before the transports are created, so their set-up counts as part of the handshake
    // time.
    const auto started = std::chrono::steady_clock::now();
    const auto start = [&](Side& side, DtlsRole role, std::shared_ptr<const DtlsCertificate> own,
                           const DtlsCertificate& peer) {
      // The demultiplexer comes first because the transport takes its DTLS channel from it. Its
      // run task must then be going for incoming packets to reach the handshake.
      side.demux = std::make_unique<Demultiplexer>(side.conn, 0);
      side.dtls =
          DtlsTransport::create(
              {std::move(own), role, {peer.fingerprint()}, side.conn, side.demux->take_dtls(), {}},
              zb::SteadyClock::instance(), random)
              .value();
      boost::asio::co_spawn(io, side.demux->run(), boost::asio::detached);
      boost::asio::co_spawn(
          io,
          [&side]() -> boost::asio::awaitable<void> {
            // The outcome is stored before serving begins, so the waiting loop sees it while this
            // task goes on. A side that is done first keeps serving while the other finishes.
            side.outcome = co_await side.dtls->handshake();
            if (side.outcome->has_value()) co_await side.dtls->serve();
          },
          boost::asio::detached);
    };
    start(client, DtlsRole::Client, client_certificate, *server_certificate);
    start(server, DtlsRole::Server, server_certificate, *client_certificate);
    while (!(client.outcome && server.outcome)) io.run_one();
    // The loop above steps with run_one, since the demultiplexer and serve tasks may still be
    // waiting when both outcomes are in and a plain run would wait for them too.
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - started;
    if (!client.outcome->has_value() || !server.outcome->has_value())
      state.SkipWithError("handshake");
    handshake_ms.push_back(took.count());
    // The library wants seconds: 12 ms is passed as 0.012.
    state.SetIterationTime(took.count() / 1000);
    // The tasks still waiting go with the run time, before what they use.
    io.stop();
  }
}
// With manual time only the value given to SetIterationTime counts, which leaves out binding and
// connecting the sockets.
BENCHMARK(BM_DtlsHandshakeOverLoopback)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The reporter is handed to the run and asked for the ratios afterwards, so it has to outlive
  // the run and cannot be asked earlier.
  zb::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("BM_SessionProtectUnprotect/Gcm", "BM_BareLibsrtp/Gcm", 0.9);
  reporter.print_ratio("BM_SessionProtectUnprotect/AesCm", "BM_BareLibsrtp/AesCm", 0.9);
  // A filter on the command line can leave the handshake out; then there is nothing to take a
  // median of.
  if (!handshake_ms.empty()) {
    std::printf("DTLS handshake over loopback, median of %zu: %.2f ms (target under 50 ms)\n",
                handshake_ms.size(), zb::bench::median(handshake_ms));
  }
  benchmark::Shutdown();
  return 0;
}
