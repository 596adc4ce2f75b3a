/*
 * Runs OpenSSL's DTLS 1.2 in memory and does the network work around it: a datagram from the
 * record channel is put in incoming_, OpenSSL reads it through DtlsBio, its answers collect in
 * outgoing_, and `flush` sends them. `create` prepares the SSL object, `handshake` runs once and
 * yields the SRTP secrets, `serve` then answers the peer, and `close` ends either through the stop
 * channel. The peer is checked by its certificate's fingerprint, not by a chain. OpenSSL's error
 * queue belongs to the thread, so it is cleared before calls and read before a co_await.
 */
#include "dtls/dtls_transport.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <variant>

#include "dtls/openssl_error.hpp"
#include "zb/base/async/select.hpp"

namespace zb::webrtc {
namespace {

// ECDHE with an ECDSA certificate, AEAD ciphers only.
constexpr const char* kCipherSuites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305";
constexpr std::string_view kExporterLabel = "EXTRACTOR-dtls_srtp";
constexpr unsigned int kLongestRetransmissionUs = 60'000'000;

// Folds upper-case ASCII letters of `algorithm` only; the constant is lower case already, so
// "SHA-256" matches as well.
bool is_sha256(std::string_view algorithm) {
  return std::equal(algorithm.begin(), algorithm.end(), std::string_view("sha-256").begin(),
                    std::string_view("sha-256").end(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
}

}  // namespace

// The BIO under the endpoint: a write is one datagram to send, a read takes the datagram the
// demultiplexer handed over (or asks OpenSSL to retry), and the MTU query answers kMtu.
struct DtlsBio {
  static DtlsTransport& owner(BIO* bio) { return *static_cast<DtlsTransport*>(BIO_get_data(bio)); }

  static int write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    // Copied, since OpenSSL may reuse its buffer after the call. One write stays one queue entry,
    // which keeps the datagram boundaries.
    owner(bio).outgoing_.emplace_back(bytes, bytes + size);
    return size;
  }

  static int read(BIO* bio, char* out, int size) {
    BIO_clear_retry_flags(bio);
    auto& incoming = owner(bio).incoming_;
    if (!incoming) {
      // The retry flag with -1 becomes SSL_ERROR_WANT_READ; without the flag OpenSSL would take
      // the empty slot for a broken transport.
      BIO_set_retry_read(bio);
      return -1;
    }
    // Bytes that don't fit in `out` are lost with the reset, as in a UDP read: a 1500-byte
    // datagram read with size 1000 yields 1000. The emptied slot makes the next read ask for a
    // retry.
    const auto taken = std::min(static_cast<std::size_t>(std::max(size, 0)), incoming->size());
    std::memcpy(out, incoming->data(), taken);
    incoming.reset();
    return static_cast<int>(taken);
  }

  static long control(BIO* bio, int command, long, void*) {
    switch (command) {
      case BIO_CTRL_DGRAM_QUERY_MTU:
      case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
        return DtlsTransport::kMtu;
      // OpenSSL takes a result of 0 for a failed flush; the queue itself is sent later by `flush`.
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING: {
        const auto& incoming = owner(bio).incoming_;
        return incoming ? static_cast<long>(incoming->size()) : 0;
      }
      default:
        return 0;
    }
  }

  static int create(BIO* bio) {
    // OpenSSL refuses to read from or write to a BIO whose init flag is unset.
    BIO_set_init(bio, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    // Made once and kept for the whole run, since each BIO points to its method. A null from a
    // failed allocation is kept too, and set_up then fails.
    static BIO_METHOD* const made = [] {
      BIO_METHOD* bio =
          BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zb-dtls-datagram");
      if (bio != nullptr) {
        BIO_meth_set_write(bio, write);
        BIO_meth_set_read(bio, read);
        BIO_meth_set_ctrl(bio, control);
        BIO_meth_set_create(bio, create);
      }
      return bio;
    }();
    return made;
  }
};

std::string_view dtls_transport_state_text(DtlsTransportState state) {
  switch (state) {
    case DtlsTransportState::New:
      return "new";
    case DtlsTransportState::Connecting:
      return "connecting";
    case DtlsTransportState::Connected:
      return "connected";
    case DtlsTransportState::Closed:
      return "closed";
    case DtlsTransportState::Failed:
      return "failed";
  }
  return "failed";
}

DtlsTransport::DtlsTransport(Params params, const MonotonicClock& clock, RandomSource& random)
    : params_(std::move(params)), clock_(clock), random_(random) {}

DtlsTransport::~DtlsTransport() = default;

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::create(Params params,
                                                             const MonotonicClock& clock,
                                                             RandomSource& random) {
  if (!params.certificate || !params.conn) {
    return std::unexpected(transport_error(WebrtcFault::DtlsSetupFailed));
  }
  // set_up stores the object's raw address in the BIO and the SSL object, so the transport is put
  // on the heap first and must not move afterwards.
  std::unique_ptr<DtlsTransport> transport(new DtlsTransport(std::move(params), clock, random));
  if (auto ready = transport->set_up(); !ready) return std::unexpected(std::move(ready.error()));
  return transport;
}

Status DtlsTransport::set_up() {
  ERR_clear_error();
  const auto failed = [] { return std::unexpected(openssl_failure(WebrtcFault::DtlsSetupFailed)); };
  context_.reset(SSL_CTX_new(DTLS_method()));
  SSL_CTX* context = context_.get();
  if (context == nullptr) return failed();
  std::string profiles;
  for (const SrtpProfile profile : params_.settings.srtp_profiles) {
    if (!profiles.empty()) profiles += ':';
    profiles += srtp_profile_name(profile);
  }
  // Equal minimum and maximum versions pin DTLS 1.2. The key check follows both loads because it
  // compares the two. SSL_CTX_set_tlsext_use_srtp returns 0 on success, unlike its neighbours.
  const bool configured =
      SSL_CTX_set_min_proto_version(context, DTLS1_2_VERSION) == 1 &&
      SSL_CTX_set_max_proto_version(context, DTLS1_2_VERSION) == 1 &&
      SSL_CTX_set_cipher_list(context, kCipherSuites) == 1 &&
      SSL_CTX_use_certificate(context, params_.certificate->certificate()) == 1 &&
      SSL_CTX_use_PrivateKey(context, params_.certificate->key()) == 1 &&
      SSL_CTX_check_private_key(context) == 1 && !profiles.empty() &&
      SSL_CTX_set_tlsext_use_srtp(context, profiles.c_str()) == 0;
  if (!configured) return failed();
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_peer);
  // Every call makes a new handshake with fresh secrets: nothing is resumed or renegotiated.
  SSL_CTX_set_options(context, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);

  ssl_.reset(SSL_new(context));
  const BIO_METHOD* method = DtlsBio::method();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (!ssl_ || bio == nullptr) {
    // BIO_free accepts null. The BIO is still owned here, whereas SSL_set_bio below hands it to
    // the SSL object, which frees it once although it serves both directions.
    BIO_free(bio);
    return failed();
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_app_data(ssl_.get(), this);
  DTLS_set_timer_cb(ssl_.get(), next_retransmission);
  if (params_.role == DtlsRole::Client) {
    SSL_set_connect_state(ssl_.get());
  } else {
    SSL_set_accept_state(ssl_.get());
  }
  return {};
}

// Each round lets OpenSSL consume incoming_ and queue its answers, sends them, then waits for a
// datagram, the wake time or stop. A client's first round sends its hello with no input; a
// server's just waits. A second call is refused and leaves the state alone.
boost::asio::awaitable<Result<SrtpMasterSecrets>> DtlsTransport::handshake() {
  if (state_ != DtlsTransportState::New) {
    co_return std::unexpected(transport_error(WebrtcFault::DtlsStartedBefore));
  }
  set_state(DtlsTransportState::Connecting);
  const bool pinned =
      std::any_of(params_.remote_fingerprints.begin(), params_.remote_fingerprints.end(),
                  [](const auto& fingerprint) { return is_sha256(fingerprint.algorithm); });
  // Checked before anything is sent: without a sha-256 fingerprint no certificate could match.
  if (!pinned) co_return std::unexpected(fail(transport_error(WebrtcFault::NoSha256Fingerprint)));

  const std::int64_t deadline = clock_.now() + params_.settings.handshake_limit.count();
  for (;;) {
    ERR_clear_error();
    const int done = SSL_do_handshake(ssl_.get());
    const int outcome = done == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), done);
    // Read at once: other transports on this thread use the same queue while this one waits.
    std::optional<Error> refused;
    if (outcome != SSL_ERROR_NONE && outcome != SSL_ERROR_WANT_READ) {
      refused = verify_fault_ ? transport_error(*verify_fault_)
                              : openssl_failure(WebrtcFault::DtlsHandshakeFailed);
    }
    // Sent also on a failure: OpenSSL has written its alert for the peer.
    if (auto sent = co_await flush(); !sent)
      co_return std::unexpected(fail(std::move(sent.error())));
    if (refused) co_return std::unexpected(fail(std::move(*refused)));
    if (outcome == SSL_ERROR_NONE) break;

    // OpenSSL runs no timer of its own, so its remaining time is turned into nanoseconds: 1 s and
    // 500,000 us become 1,500,000,000 ns. The earlier of that moment and the deadline wins.
    std::int64_t wake = deadline;
    timeval left{};
    if (DTLSv1_get_timeout(ssl_.get(), &left) == 1) {
      const std::int64_t retransmit_in = left.tv_sec * 1'000'000'000LL + left.tv_usec * 1'000LL;
      wake = std::min(wake, clock_.now() + retransmit_in);
    }
    auto event = co_await select(random_, params_.records.receive(), clock_.sleep_until(wake),
                                 stop_.receiver.receive());
    // `close` dropped the stop sender and sets the state itself, so this path doesn't go through
    // `fail`.
    if (event.index() == 2) {
      co_return std::unexpected(transport_error(WebrtcFault::TransportNotConnected));
    }
    if (event.index() == 0) {
      auto& datagram = std::get<0>(event);
      if (!datagram)
        co_return std::unexpected(fail(transport_error(WebrtcFault::DtlsConnectionEnded)));
      incoming_ = std::move(*datagram);
      continue;
    }
    // The timer fired: either the whole limit is over or a flight is due again.
    // DTLSv1_handle_timeout queues that flight through the BIO and the next round's flush sends
    // it; a negative result means OpenSSL gave up.
    if (clock_.now() >= deadline) {
      co_return std::unexpected(fail(transport_error(WebrtcFault::DtlsHandshakeTimedOut)));
    }
    ERR_clear_error();
    if (DTLSv1_handle_timeout(ssl_.get()) < 0) {
      Error gave_up = openssl_failure(WebrtcFault::DtlsHandshakeTimedOut);
      co_return std::unexpected(fail(std::move(gave_up)));
    }
  }

  X509* peer = SSL_get0_peer_certificate(ssl_.get());
  if (peer == nullptr)
    co_return std::unexpected(fail(transport_error(WebrtcFault::NoPeerCertificate)));
  // Repeats verify_peer's test on the session's final certificate, so no secrets are exported
  // unless it matches.
  if (!matches_remote(peer)) {
    co_return std::unexpected(fail(transport_error(WebrtcFault::FingerprintMismatch)));
  }
  auto secrets = export_secrets();
  if (!secrets) co_return std::unexpected(fail(std::move(secrets.error())));
  set_state(DtlsTransportState::Connected);
  co_return secrets;
}

// Returns at once unless the state is Connected, so it belongs after a successful `handshake`. It
// ends on stop, on a lost connection or on the peer's close_notify; on stop it leaves the state to
// `close`.
boost::asio::awaitable<void> DtlsTransport::serve() {
  std::array<std::uint8_t, 2048> discarded{};
  while (state_ == DtlsTransportState::Connected) {
    auto event = co_await select(random_, params_.records.receive(), stop_.receiver.receive());
    if (event.index() == 1) co_return;
    auto& datagram = std::get<0>(event);
    if (!datagram) {
      fail(transport_error(WebrtcFault::DtlsConnectionEnded));
      co_return;
    }
    incoming_ = std::move(*datagram);
    ERR_clear_error();
    // One datagram can hold several records, so reads go on until one gives nothing. WANT_READ
    // then means the datagram is used up, ZERO_RETURN that the peer sent close_notify.
    int read = 0;
    do {
      // Application data has no reader on a call's transport: it is read and let go.
      read = SSL_read(ssl_.get(), discarded.data(), static_cast<int>(discarded.size()));
    } while (read > 0);
    const int outcome = SSL_get_error(ssl_.get(), read);
    std::optional<Error> broken;
    if (outcome != SSL_ERROR_WANT_READ && outcome != SSL_ERROR_ZERO_RETURN) {
      broken = openssl_failure(WebrtcFault::DtlsConnectionFailed);
    }
    // The answers to a retransmitted flight of the peer.
    if (auto sent = co_await flush(); !sent) broken = std::move(sent.error());
    if (broken) {
      fail(std::move(*broken));
      co_return;
    }
    if (outcome == SSL_ERROR_ZERO_RETURN) {
      co_await send_close_notify();
      set_state(DtlsTransportState::Closed);
      co_return;
    }
  }
}

// Sends close_notify only on a live connection and keeps Failed as the final state. The sender is
// dropped last, so a waiting `handshake` or `serve` wakes when the state is already set.
boost::asio::awaitable<void> DtlsTransport::close() {
  if (state_ == DtlsTransportState::Connected) co_await send_close_notify();
  if (state_ != DtlsTransportState::Failed) set_state(DtlsTransportState::Closed);
  stop_.sender.reset();
}

boost::asio::awaitable<Status> DtlsTransport::flush() {
  while (!outgoing_.empty()) {
    // Taken off the queue before the co_await, because `close` can flush while `serve` is
    // suspended here and would otherwise send the same datagram twice. After a failed send the
    // later ones stay queued.
    const Datagram datagram = std::move(outgoing_.front());
    outgoing_.pop_front();
    const auto sent = co_await params_.conn->send(datagram);
    if (!sent)
      co_return std::unexpected(transport_error(WebrtcFault::DtlsSendFailed, sent.error().cause()));
  }
  co_return Status{};
}

boost::asio::awaitable<Status> DtlsTransport::send_close_notify() {
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
  // The result of SSL_shutdown is ignored, as the peer's own close_notify isn't awaited; errors it
  // left must not mislead another transport on this thread.
  ERR_clear_error();
  co_return co_await flush();
}

Error DtlsTransport::fail(Error error) {
  // The first failure wins and a closed transport stays closed. The error is handed back so that
  // callers can record and return it in one expression.
  if (state_ != DtlsTransportState::Failed && state_ != DtlsTransportState::Closed) {
    failure_ = error;
    set_state(DtlsTransportState::Failed);
  }
  return error;
}

void DtlsTransport::set_state(DtlsTransportState state) {
  if (state_ == state) return;
  state_ = state;
  // Called after the change, so state_ already holds the new value while the listener runs.
  if (on_state_change_) on_state_change_(state);
}

bool DtlsTransport::matches_remote(X509* certificate) const {
  // Given a null pointer, i2d_X509 allocates the buffer, which must go back through OPENSSL_free.
  unsigned char* der = nullptr;
  const int size = i2d_X509(certificate, &der);
  if (size <= 0) return false;
  const sdp::Fingerprint digest =
      sha256_fingerprint(std::span<const std::uint8_t>(der, static_cast<std::size_t>(size)));
  OPENSSL_free(der);
  return std::any_of(params_.remote_fingerprints.begin(), params_.remote_fingerprints.end(),
                     [&digest](const sdp::Fingerprint& fingerprint) {
                       return is_sha256(fingerprint.algorithm) && fingerprint.value == digest.value;
                     });
}

Result<SrtpMasterSecrets> DtlsTransport::export_secrets() {
  const SRTP_PROTECTION_PROFILE* selected = SSL_get_selected_srtp_profile(ssl_.get());
  const auto profile = selected != nullptr ? srtp_profile_from_id(selected->id) : std::nullopt;
  if (!profile) return std::unexpected(transport_error(WebrtcFault::NoSrtpProfile));
  const SrtpSecretLengths lengths = srtp_secret_lengths(*profile);
  // Client key, server key, client salt, server salt.
  std::vector<std::uint8_t> material(2 * (lengths.key + lengths.salt));
  ERR_clear_error();
  if (SSL_export_keying_material(ssl_.get(), material.data(), material.size(),
                                 kExporterLabel.data(), kExporterLabel.size(), nullptr, 0,
                                 0) != 1) {
    return std::unexpected(openssl_failure(WebrtcFault::SrtpExportFailed));
  }
  // `side` is 0 for the client and 1 for the server. With 16-byte keys and 14-byte salts the
  // material is 60 bytes, and side 1 joins key bytes 16..31 with salt bytes 46..59.
  const auto key_and_salt = [&](std::size_t side) {
    std::vector<std::uint8_t> joined(material.begin() + side * lengths.key,
                                     material.begin() + (side + 1) * lengths.key);
    const auto salt = material.begin() + 2 * lengths.key + side * lengths.salt;
    joined.insert(joined.end(), salt, salt + lengths.salt);
    return joined;
  };
  SrtpMasterSecrets secrets;
  secrets.profile = *profile;
  const std::size_t local = params_.role == DtlsRole::Client ? 0 : 1;
  secrets.local = key_and_salt(local);
  secrets.remote = key_and_salt(1 - local);
  // Wipes the combined block before its memory is released; the two joined copies live on in
  // `secrets`.
  OPENSSL_cleanse(material.data(), material.size());
  return secrets;
}

int DtlsTransport::verify_peer(int, X509_STORE_CTX* store) {
  // Only the peer's own certificate is pinned; it is self-signed, so no chain is checked.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl != nullptr ? static_cast<DtlsTransport*>(SSL_get_app_data(ssl)) : nullptr;
  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  if (self == nullptr || certificate == nullptr) return 0;
  // The fault is noted because OpenSSL itself reports just a failed verification; `handshake` then
  // returns FingerprintMismatch.
  if (!self->matches_remote(certificate)) {
    self->verify_fault_ = WebrtcFault::FingerprintMismatch;
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

unsigned int DtlsTransport::next_retransmission(SSL* ssl, unsigned int previous_us) {
  // OpenSSL passes 0 for the first timer and the previous delay after that. Starting from 1 s the
  // delays run 1, 2, 4, 8, 16, 32, then 60 s, where they stay.
  if (previous_us != 0) return std::min(previous_us * 2, kLongestRetransmissionUs);
  const auto* self = static_cast<const DtlsTransport*>(SSL_get_app_data(ssl));
  return static_cast<unsigned int>(self->params_.settings.first_retransmission.count());
}

}  // namespace zb::webrtc
