#pragma once

// The DTLS 1.2 endpoint of a call (RFC 6347) over the demultiplexer: it runs the handshake in
// the role of the setup negotiation, pins the peer's certificate to the fingerprint of the
// remote description and exports the SRTP master secrets (RFC 5764). Records go out as one
// datagram each through the connection's send and come in from the demultiplexer.

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "dtls/demux.hpp"
#include "dtls/dtls_certificate.hpp"
#include "negotiation/transport_parameters.hpp"
#include "net/packet_conn.hpp"
#include "srtp/srtp_secrets.hpp"
#include "webrtc_error.hpp"
#include "zb/base/async/channel.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/error.hpp"
#include "zb/base/random.hpp"

namespace zb::webrtc {

// The states of the W3C DTLS transport.
enum class DtlsTransportState : std::uint8_t { New, Connecting, Connected, Closed, Failed };

// "new", "connecting", "connected", "closed", "failed".
std::string_view dtls_transport_state_text(DtlsTransportState state);

struct DtlsSettings {
  // A handshake not finished within this fails the transport.
  std::chrono::nanoseconds handshake_limit = std::chrono::seconds(30);
  // The first retransmission wait of a flight, doubled on each retransmission up to a minute.
  std::chrono::microseconds first_retransmission = std::chrono::seconds(1);
  // Offered in this order; the server picks by its own order.
  std::vector<SrtpProfile> srtp_profiles = {SrtpProfile::AeadAes128Gcm,
                                            SrtpProfile::Aes128CmSha1_80};
};

class DtlsTransport {
 public:
  // The datagram size the endpoint writes at most.
  static constexpr long kMtu = 1200;

  struct Params {
    std::shared_ptr<const DtlsCertificate> certificate;
    DtlsRole role = DtlsRole::Client;  // "active" is the DTLS client
    std::vector<sdp::Fingerprint> remote_fingerprints;
    std::shared_ptr<ice::net::PacketConn> conn;  // where records are sent
    ChannelReceiver<Datagram> records;           // the demultiplexer's DTLS datagrams
    DtlsSettings settings;
  };

  // `clock` runs the retransmission timer and the handshake limit; it and `random` (the fair
  // choice between events that are ready together) must outlive the transport.
  static Result<std::unique_ptr<DtlsTransport>> create(Params params, const MonotonicClock& clock,
                                                       RandomSource& random);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  DtlsTransportState state() const { return state_; }
  // Called on every change of state, on the transport's run time.
  void set_on_state_change(std::function<void(DtlsTransportState)> handler) {
    on_state_change_ = std::move(handler);
  }
  // Why the transport failed, once it has.
  const std::optional<Error>& failure() const { return failure_; }

  // New to connecting, then connected with the SRTP master secrets of the agreed profile, or
  // failed: on a handshake error, a peer certificate that no sha-256 fingerprint of the
  // remote description matches, no agreed profile, the limit, or the end of the connection.
  // Once it has succeeded, `serve` runs for as long as the transport is in use: the peer may
  // have lost this side's last flight and wait for it to be sent again.
  boost::asio::awaitable<Result<SrtpMasterSecrets>> handshake();

  // While connected: answers the peer's retransmitted flights and reads its records until
  // its close_notify (closed), a fatal alert or the end of the connection (failed), or until
  // `close` is called.
  boost::asio::awaitable<void> serve();

  // Sends close_notify when connected and ends closed; a failed transport stays failed.
  boost::asio::awaitable<void> close();

 private:
  struct SslDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  friend struct DtlsBio;

  DtlsTransport(Params params, const MonotonicClock& clock, RandomSource& random);
  Status set_up();
  // Sends every datagram that OpenSSL has written; the first failure.
  boost::asio::awaitable<Status> flush();
  // Marks the transport failed with `error`, once.
  Error fail(Error error);
  void set_state(DtlsTransportState state);
  // Whether a sha-256 fingerprint of the remote description is the digest of `certificate`.
  bool matches_remote(X509* certificate) const;
  Result<SrtpMasterSecrets> export_secrets();
  boost::asio::awaitable<Status> send_close_notify();

  static int verify_peer(int preverified, X509_STORE_CTX* store);
  static unsigned int next_retransmission(SSL* ssl, unsigned int previous_us);

  Params params_;
  const MonotonicClock& clock_;
  RandomSource& random_;
  std::unique_ptr<SSL_CTX, SslDeleter> context_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  // What the BIO hands OpenSSL next, and what OpenSSL wrote, one datagram each.
  std::optional<Datagram> incoming_;
  std::deque<Datagram> outgoing_;
  // Ends every wait of the transport when `close` drops its sender.
  Channel<bool> stop_{1};
  DtlsTransportState state_ = DtlsTransportState::New;
  std::optional<Error> failure_;
  std::optional<WebrtcFault> verify_fault_;
  std::function<void(DtlsTransportState)> on_state_change_;
};

}  // namespace zb::webrtc
