// The DTLS endpoint over an in-memory datagram pipe and over the virtual network: the
// handshake in either role and through loss, a lost first flight and reordering; the pinning
// of the peer's certificate to the remote fingerprints; the handshake limit; closing.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <cctype>

#include "net/vnet.hpp"
#include "sdp/sdp_parser.hpp"
#include "sdp/sdp_writer.hpp"
#include "secure_transport_support.hpp"
#include "webrtc_error.hpp"

namespace zb::webrtc::test {
namespace {

using State = DtlsTransportState;

// Checks that two ends finished one handshake with matching results. Secrets are compared
// crosswise, since what one end protects with the other must open with: a's local is b's remote.
// Local and remote must also differ, or both directions would share one secret. An ASSERT here
// returns from this helper alone, so the calling test goes on. Callers wait for both_finished()
// first, because the outcome is dereferenced.
void expect_agreeing(const Endpoint& a, const Endpoint& b) {
  ASSERT_TRUE(a.connected()) << a.outcome->error().to_string();
  ASSERT_TRUE(b.connected()) << b.outcome->error().to_string();
  EXPECT_EQ((*a.outcome)->profile, (*b.outcome)->profile);
  EXPECT_EQ((*a.outcome)->local, (*b.outcome)->remote);
  EXPECT_EQ((*a.outcome)->remote, (*b.outcome)->local);
  EXPECT_NE((*a.outcome)->local, (*a.outcome)->remote);
  EXPECT_EQ(a.dtls->state(), State::Connected);
  EXPECT_EQ(a.states, (std::vector<State>{State::Connecting, State::Connected}));
}

TEST_F(SecureTransportTest, CertificateIsSelfSignedP256WithAnUpperCaseSha256Fingerprint) {
  const auto certificate = new_certificate();
  EXPECT_EQ(X509_get_version(certificate->certificate()), X509_VERSION_3);
  // Passing the certificate as both issuer and subject asks whether it names itself as its issuer.
  EXPECT_EQ(X509_check_issued(certificate->certificate(), certificate->certificate()), X509_V_OK);
  EXPECT_EQ(EVP_PKEY_get_base_id(certificate->key()), EVP_PKEY_EC);
  EXPECT_EQ(X509_get_signature_nid(certificate->certificate()), NID_ecdsa_with_SHA256);
  int days = 0;
  int seconds = 0;
  // ASN1_TIME_diff returns 1 on success and splits the span into whole days and leftover seconds;
  // the check below looks at the days alone.
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate->certificate()),
                           X509_get0_notAfter(certificate->certificate())),
            1);
  EXPECT_EQ(days, 30);
  // -1 means that the start of validity is not in the future, so a peer with the same clock can
  // accept the certificate at once.
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(certificate->certificate())), -1);

  const std::string text = certificate->fingerprint_text();
  // Each of the 32 digest bytes takes two digits and a separator, less the last separator: 32 * 3
  // - 1 = 95 characters after the 8 of the prefix.
  ASSERT_EQ(text.size(), std::string("sha-256 ").size() + 32 * 3 - 1);
  EXPECT_TRUE(text.starts_with("sha-256 "));
  // The search starts at 8 because the prefix itself contains a lower-case "a".
  EXPECT_EQ(text.find_first_of("abcdef", 8), std::string::npos) << text;
  EXPECT_EQ(certificate->fingerprint(), sha256_fingerprint(certificate->der()));
  // Each peer connection makes its own.
  EXPECT_NE(new_certificate()->fingerprint(), certificate->fingerprint());
}

TEST_F(SecureTransportTest, HandshakeCompletesWithUsAsClientAndAsServer) {
  for (const DtlsRole role : {DtlsRole::Client, DtlsRole::Server}) {
    SCOPED_TRACE(role == DtlsRole::Client ? "client" : "server");
    reset();
    start_pair(role);
    ASSERT_TRUE(both_finished());
    expect_agreeing(a_, b_);
    EXPECT_EQ((*a_.outcome)->profile, SrtpProfile::AeadAes128Gcm);
    // Every record went out as one datagram within the MTU.
    for (const auto& datagram : pipe_.first->sent()) EXPECT_LE(datagram.size(), 1200u);
  }
}

// Whether one of the datagram's DTLS records is a ChangeCipherSpec record (content type 20): the last
// flight of either side holds one.
bool holds_change_cipher_spec(const Datagram& datagram) {
  // A DTLS record header is 13 bytes: type at 0, version, epoch and sequence number, then the
  // big-endian body length at 11 and 12. Length bytes 1 and 44 give 256 + 44 = 300, so the next
  // record starts 313 bytes on. The loop condition keeps each header read inside the datagram, and
  // a record that claims more than is left just ends the walk.
  constexpr std::size_t kHeader = 13;
  for (std::size_t at = 0; at + kHeader <= datagram.size();
       at += kHeader + (std::size_t{datagram[at + 11]} << 8 | datagram[at + 12])) {
    if (datagram[at] == 20) return true;
  }
  return false;
}

// Runs the same handshake under four delivery patterns. A rule sees a datagram's index and content
// and returns its fate: whether it is lost, then optionally how long it is delayed. Either way
// both ends must still agree on the secrets.
TEST_F(SecureTransportTest, HandshakeSurvivesALostFirstFlightLossAndReordering) {
  const struct {
    const char* name;
    FateRule client;
    FateRule server;
  } cases[] = {
      {"first flight lost", [](std::size_t n, const Datagram&) { return Fate{n == 0}; }, nullptr},
      // The client's retransmission must be answered by a server that is connected already.
      {"the server's last flight lost", nullptr,
       [lost = false](std::size_t, const Datagram& datagram) mutable {
         // Loses the first matching datagram and no other. The retransmitted flight holds a
         // ChangeCipherSpec as well, so without the flag it would be dropped each time and the
         // client could never finish. lose has to be worked out before lost is updated, or it
         // would always be false.
         const bool lose = !lost && holds_change_cipher_spec(datagram);
         lost = lost || lose;
         return Fate{lose};
       }},
      {"20% loss both ways",
       [this](std::size_t, const Datagram&) { return Fate{uniform_index(random_, 5) == 0}; },
       [this](std::size_t, const Datagram&) { return Fate{uniform_index(random_, 5) == 0}; }},
      {"every other datagram overtaken",
       [](std::size_t n, const Datagram&) {
         // Even datagrams wait 15 ms and odd ones go at once, so number 1 overtakes number 0 when
         // both leave within that time.
         return Fate{false, std::chrono::milliseconds(n % 2 ? 0 : 15)};
       },
       [](std::size_t n, const Datagram&) {
         return Fate{false, std::chrono::milliseconds(n % 2 ? 0 : 15)};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // The rules go in after reset() and before the start, so that they apply from datagram 0, the
    // one the first case loses.
    pipe_.first->set_rule(c.client);
    pipe_.second->set_rule(c.server);
    start_pair(DtlsRole::Client);
    ASSERT_TRUE(both_finished());
    // With the first flight lost, the server saw the client's retransmission alone.
    expect_agreeing(a_, b_);
  }
}

TEST_F(SecureTransportTest, HandshakeCompletesOverTheVirtualNetwork) {
  using boost::asio::ip::make_address;
  // The network runs on the steady clock, so lost flights are recovered by retransmissions in real
  // time, unlike the handshake-limit test, which moves a virtual clock by hand.
  auto network = net::VirtualNetwork::create(SteadyClock::instance(), random_);
  network->add_rule(net::VnetRule::loss_all(0.1));
  auto host_a = network->add_host({{"eth0", {{make_address("10.0.0.1"), 24}}}});
  auto host_b = network->add_host({{"eth0", {{make_address("10.0.0.2"), 24}}}});
  auto conn_a = run(host_a->bind_udp({make_address("10.0.0.1"), 5000}));
  auto conn_b = run(host_b->bind_udp({make_address("10.0.0.2"), 5000}));
  ASSERT_TRUE(conn_a && conn_b);
  ASSERT_TRUE(run((*conn_a)->connect({make_address("10.0.0.2"), 5000})));
  ASSERT_TRUE(run((*conn_b)->connect({make_address("10.0.0.1"), 5000})));
  // Both certificates are made before either end starts, because each start needs the other's
  // fingerprint.
  a_.certificate = new_certificate();
  b_.certificate = new_certificate();
  // Here a_ takes the server role and b_ the client role.
  start(a_, *conn_a, DtlsRole::Server, {b_.certificate->fingerprint()});
  start(b_, *conn_b, DtlsRole::Client, {a_.certificate->fingerprint()});
  ASSERT_TRUE(both_finished());
  expect_agreeing(a_, b_);
}

// The peer's fingerprint with its last hex digit changed.
sdp::Fingerprint one_digit_off(sdp::Fingerprint fingerprint) {
  // Flips the lowest bit of the last byte, for example 0x3A to 0x3B, so the text differs in one
  // digit. The argument is taken by value, which leaves the caller's fingerprint intact; its value
  // must not be empty.
  fingerprint.value.back() ^= 0x01;
  return fingerprint;
}

// Pins a wrong fingerprint at one end at a time. The end that checks it must report the mismatch,
// and the other end must fail too rather than stay connected to a peer that refused it.
TEST_F(SecureTransportTest, AFingerprintOneDigitOffFailsBothEndsAndDerivesNothing) {
  for (const bool client_pins_wrong : {true, false}) {
    SCOPED_TRACE(client_pins_wrong ? "client pins a wrong fingerprint" : "server pins a wrong one");
    reset();
    a_.certificate = new_certificate();
    b_.certificate = new_certificate();
    // of_a and of_b are what the other end is told, not what the certificates hold: b_ pins of_a
    // and a_ pins of_b. Spoiling of_b therefore makes a_, the client, the one that detects the
    // mismatch.
    auto of_a = a_.certificate->fingerprint();
    auto of_b = b_.certificate->fingerprint();
    (client_pins_wrong ? of_b : of_a) = one_digit_off(client_pins_wrong ? of_b : of_a);
    start(a_, pipe_.first, DtlsRole::Client, {of_b});
    start(b_, pipe_.second, DtlsRole::Server, {of_a});
    ASSERT_TRUE(both_finished());
    ASSERT_FALSE(a_.connected());
    ASSERT_FALSE(b_.connected());
    EXPECT_EQ(a_.dtls->state(), State::Failed);
    EXPECT_EQ(b_.dtls->state(), State::Failed);
    // The exact fault is checked at the detecting end alone; for the other end, failing is enough.
    const Endpoint& checker = client_pins_wrong ? a_ : b_;
    EXPECT_TRUE(is_webrtc_fault(checker.outcome->error(), WebrtcFault::FingerprintMismatch))
        << checker.outcome->error().to_string();
    // The transport keeps the same error that the handshake returned, so a later caller of
    // failure() sees the same reason.
    EXPECT_EQ(*checker.dtls->failure(), checker.outcome->error());
    // OpenSSL's reasons were taken into the errors: none is left on the queue.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// No second endpoint is started: the description is refused before anything is sent, which the
// empty list of sent datagrams shows.
TEST_F(SecureTransportTest, ADescriptionWithOnlyASha1FingerprintFails) {
  a_.certificate = new_certificate();
  sdp::Fingerprint sha1{"sha-1", std::vector<std::uint8_t>(20, 0xAB)};
  start(a_, pipe_.first, DtlsRole::Client, {sha1});
  ASSERT_TRUE(run_until([this] { return a_.outcome.has_value(); }));
  ASSERT_FALSE(a_.connected());
  EXPECT_TRUE(is_webrtc_fault(a_.outcome->error(), WebrtcFault::NoSha256Fingerprint));
  EXPECT_EQ(a_.dtls->state(), State::Failed);
  EXPECT_TRUE(pipe_.first->sent().empty());
}

TEST_F(SecureTransportTest, FingerprintsMatchInUpperAndLowerCaseAmongOthers) {
  for (const bool lower : {true, false}) {
    SCOPED_TRACE(lower ? "lower case" : "upper case");
    reset();
    a_.certificate = new_certificate();
    b_.certificate = new_certificate();
    // The peer's description as text, read back the way a remote description is read, with a
    // wrong sha-256 fingerprint before the right one.
    const auto description = [lower](const DtlsCertificate& certificate) {
      // fingerprint_text() gives upper-case digits, so one of the two runs has to lower them to
      // cover the other case.
      std::string right = certificate.fingerprint_text();
      if (lower) {
        // tolower takes an int that must fit an unsigned char, hence the cast before the call.
        for (char& c : right) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      // With the wrong value listed first, an endpoint that compared just the first sha-256 entry
      // would fail this test.
      const std::string wrong = sdp::fingerprint_text(one_digit_off(certificate.fingerprint()));
      std::string sdp =
          "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
          "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\n"
          "a=ice-ufrag:abcdEFGHijklMNOP\r\na=ice-pwd:abcdefghijklmnopqrstuvwxyzABCDEF\r\n";
      sdp += "a=fingerprint:" + wrong + "\r\n";
      sdp += "a=fingerprint:" + right + "\r\n";
      sdp += "a=setup:actpass\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n";
      // The local string does not hide the namespace here, since a name in front of :: is looked
      // up among namespaces and types only.
      auto session = sdp::parse_sdp(sdp);
      // The lambda returns a value, so it cannot use ASSERT macros; throwing fails the test
      // instead.
      if (!session) throw std::runtime_error(session.error().to_string());
      return session->media.at(0).transport.fingerprints;
    };
    start(a_, pipe_.first, DtlsRole::Client, description(*b_.certificate));
    start(b_, pipe_.second, DtlsRole::Server, description(*a_.certificate));
    ASSERT_TRUE(both_finished());
    expect_agreeing(a_, b_);
  }
}

// Time moves only through clock.advance(), so the limit is tested to the millisecond: still
// pending at 999 ms, failed at 1000 ms. The pinned fingerprint belongs to a certificate that no
// peer presents, since no peer is started.
TEST_F(SecureTransportTest, APeerThatNeverAnswersFailsAfterTheLimit) {
  VirtualClock clock;
  DtlsSettings settings;
  settings.handshake_limit = std::chrono::seconds(1);
  a_.certificate = new_certificate();
  start(a_, pipe_.first, DtlsRole::Client, {new_certificate()->fingerprint()}, settings, clock);
  // poll() runs what is ready without waiting, enough for the first flight to go out.
  io_->poll();
  EXPECT_EQ(a_.dtls->state(), State::Connecting);
  EXPECT_FALSE(pipe_.first->sent().empty());
  clock.advance(std::chrono::milliseconds(999));
  // An io_context that ran out of work is stopped, and poll() would then return at once; restart()
  // lets it run the handlers that the advanced clock made ready.
  io_->restart();
  io_->poll();
  EXPECT_FALSE(a_.outcome.has_value());
  clock.advance(std::chrono::milliseconds(1));
  io_->restart();
  io_->poll();
  ASSERT_TRUE(a_.outcome.has_value());
  EXPECT_TRUE(is_webrtc_fault(a_.outcome->error(), WebrtcFault::DtlsHandshakeTimedOut));
  EXPECT_EQ(a_.dtls->state(), State::Failed);
}

TEST_F(SecureTransportTest, ThePeersCloseNotifyIsClosedNotFailed) {
  start_pair(DtlsRole::Client);
  ASSERT_TRUE(both_finished());
  ASSERT_TRUE(a_.connected() && b_.connected());
  run(a_.dtls->close());
  EXPECT_EQ(a_.dtls->state(), State::Closed);
  // Waits for any change of state rather than for Closed, so that a wrong Failed shows up in the
  // next check instead of as a timeout.
  ASSERT_TRUE(run_until([this] { return b_.dtls->state() != State::Connected; }));
  EXPECT_EQ(b_.dtls->state(), State::Closed);
  // An orderly close by the peer leaves no failure behind, which is how callers tell it from a
  // broken connection.
  EXPECT_FALSE(b_.dtls->failure().has_value());
  EXPECT_EQ(b_.states, (std::vector<State>{State::Connecting, State::Connected, State::Closed}));
  EXPECT_EQ(dtls_transport_state_text(b_.dtls->state()), "closed");
}

TEST_F(SecureTransportTest, ClosingDuringTheHandshakeEndsItClosed) {
  start(a_, pipe_.first, DtlsRole::Client, {new_certificate()->fingerprint()});
  // Waiting for the first datagram makes sure the close lands in the middle of the handshake. No
  // peer is started, so the handshake cannot finish first.
  ASSERT_TRUE(run_until([this] { return !pipe_.first->sent().empty(); }));
  run(a_.dtls->close());
  ASSERT_TRUE(run_until([this] { return a_.outcome.has_value(); }));
  ASSERT_FALSE(a_.connected());
  // The pending handshake() still returns an error, though the transport itself ends as Closed
  // with no failure recorded.
  EXPECT_TRUE(is_webrtc_fault(a_.outcome->error(), WebrtcFault::TransportNotConnected));
  EXPECT_EQ(a_.states, (std::vector<State>{State::Connecting, State::Closed}));
  EXPECT_FALSE(a_.dtls->failure().has_value());
}

TEST_F(SecureTransportTest, TheConnectionEndingUnderAConnectedTransportFailsIt) {
  start_pair(DtlsRole::Server);
  ASSERT_TRUE(both_finished());
  // Ends b_'s incoming datagrams without a close_notify, so b_ must report a failure and not an
  // orderly close.
  pipe_.second->close_inbox();
  ASSERT_TRUE(run_until([this] { return b_.dtls->state() != State::Connected; }));
  EXPECT_EQ(b_.dtls->state(), State::Failed);
  EXPECT_TRUE(is_webrtc_fault(*b_.dtls->failure(), WebrtcFault::DtlsConnectionEnded));
}

TEST_F(SecureTransportTest, ASecondHandshakeIsRefused) {
  start_pair(DtlsRole::Client);
  ASSERT_TRUE(both_finished());
  const auto again = run(a_.dtls->handshake());
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_webrtc_fault(again.error(), WebrtcFault::DtlsStartedBefore));
  // The refusal must not disturb the transport that is already connected.
  EXPECT_EQ(a_.dtls->state(), State::Connected);
}

}  // namespace
}  // namespace zb::webrtc::test
