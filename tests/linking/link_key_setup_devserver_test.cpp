// The key-setup exchange through the devserver's relay: both halves after a real creation and
// join, then each half against the other side played by the test with the channel operations,
// one tampered message per row.

#include <gmock/gmock.h>

#include <future>
#include <thread>

#include "devserver/devserver_api.hpp"
#include "key_setup_fixture.hpp"
#include "linking_fixture.hpp"
#include "zb/base/base64.hpp"
#include "zb/multi_device/api/issuer_relay.hpp"
#include "zb/multi_device/manual_link_code.hpp"
#include "zb/multi_device/noise/noise_relay_client.hpp"
#include "zb/net/runtime.hpp"

namespace linking_test {
namespace {

namespace asio = boost::asio;

// Tells the two kinds of refusal in the tables apart: this text is for a frame that does not
// decrypt, the next one for a frame that decrypts but whose contents do not decode as the awaited
// message.
constexpr std::string_view kNoiseRejected = "Noise decryption failed";
constexpr std::string_view kInvalidCanonicalObject = "invalid canonical object";

// Each call builds its own runtime, drives the one task on it and hands back the result, so the
// test body can use the relay coroutines as plain blocking calls.
template <class T>
T run(asio::awaitable<T> task) {
  net::WorkerRuntime runtime;
  return runtime.run(std::move(task));
}

// A message of the type awaited next, opened on a channel by the test.
template <class Message, class Channel, class Open>
Message opened(Channel& channel, Open open, const md::Bytes& ciphertext, const Uuid& link_id,
               const dt::Digest32& transcript_hash) {
  // Opening a frame moves the channel on to its next nonce, so a test must open a side's frames
  // once each and in the order they were sealed, even those whose contents it does not need.
  auto frame = open(channel, ciphertext);
  // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions that
  // return void.
  EXPECT_TRUE(frame) << frame.error().to_string();
  // The type is passed twice because a key-setup frame carries the same number for its place in
  // the exchange and for its message type.
  auto payload = dt::decode_transport_frame(Message::type, Message::type, link_id, transcript_hash,
                                            frame.value().span());
  EXPECT_TRUE(payload);
  return std::get<Message>(dt::decode_link_message(payload.value()).value());
}

// Records what it draws, so that a test knows the issuer's challenge.
class RecordingRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    inner_.fill(out);
    last_.assign(out.begin(), out.end());
  }
  md::Bytes last() const { return last_; }

 private:
  SeededRandom inner_{91};
  md::Bytes last_;
};

// Holds what both sides of the relay need: a client for the issuer's authenticated calls and the
// credential that the approval hands over. The new device's calls need only the link code. Frames
// are numbered per sender from 1, and the handshake already uses the target's 1 and 2 and the
// issuer's 1. Key-setup messages 2 and 4 are therefore the target's frames 3 and 4, and messages
// 1, 3 and 5 are the issuer's frames 2, 3 and 4.
class KeySetupDevserverTest : public LinkingDevserverTest {
 protected:
  void SetUp() override {
    LinkingDevserverTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before the server and session are used.
    if (HasFatalFailure()) return;
    auto client = md::new_multi_device_client(store_, server_->origin(), session_.access_token,
                                              session_.device_id);
    ASSERT_TRUE(client) << client.error().to_string();
    client_ = std::move(*client);
    random_.fill(credential_.bytes);
  }

  // Packs the credential as the approval's answer carries it, base64 text and an RFC 3339 expiry,
  // so the issuer's half has to parse both before it can seal message 1.
  ApprovalAnswer answer(std::int64_t expires_at_ms) const {
    return {SecretText(b64(credential_.bytes)), rfc3339(expires_at_ms)};
  }

  // This device's frames of a link as the relay holds them, as the issuer polls for them.
  std::vector<md::RelayPeerFrame> target_frames(const md::ManualLinkCode& code,
                                                std::uint16_t after) {
    // The issuer's poll goes through the signed-in client and names the link by its id and two
    // hashes. The new device's poll below takes the code alone.
    auto polled = run(md::poll_issuer_relay(client_, code.link_id, after, capability_hash(code),
                                            dt::origin_hash(code.origin).value(), test::now_ms()));
    EXPECT_TRUE(polled) << polled.error().to_string();
    // A failed poll is recorded and gives an empty list, so callers that index into the result
    // must check its size first.
    return polled ? polled->frames : std::vector<md::RelayPeerFrame>{};
  }
  std::vector<md::RelayPeerFrame> issuer_frames(const md::ManualLinkCode& code,
                                                std::uint16_t after) {
    auto polled = run(md::poll_target_relay(code, after, test::now_ms()));
    EXPECT_TRUE(polled) << polled.error().to_string();
    return polled ? polled->frames : std::vector<md::RelayPeerFrame>{};
  }
  // The issuer's frame `wanted`, polled for every 20 ms for at most five seconds.
  md::Bytes issuer_frame_when_sent(const md::ManualLinkCode& code, std::uint16_t wanted) {
    for (int poll = 0; poll < 250; ++poll) {
      // Polling after `wanted - 1` leaves out the earlier frames. The numbers start at 1, so
      // `wanted` must not be 0, which would wrap round to 65535 in the unsigned parameter.
      for (md::RelayPeerFrame& frame : issuer_frames(code, wanted - 1)) {
        if (frame.sequence == wanted) return std::move(frame.data);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the issuer never sent its frame " << wanted;
    // The failure is already recorded. The empty bytes only let the caller go on to an open that
    // cannot succeed.
    return {};
  }

  void send_as_issuer(const md::ManualLinkCode& code, std::uint16_t sequence, md::Bytes frame) {
    auto sent = run(md::send_issuer_relay_frame(
        client_, code.link_id, sequence, std::move(frame), capability_hash(code),
        dt::origin_hash(code.origin).value(), test::now_ms()));
    // This ends only the helper. The calling test carries on after a failed send and shows the
    // failure in its result.
    ASSERT_TRUE(sent) << sent.error().to_string();
  }
  void send_as_target(const md::ManualLinkCode& code, std::uint16_t sequence, md::Bytes frame) {
    auto sent = run(md::send_target_relay_frame(code, sequence, std::move(frame), test::now_ms()));
    ASSERT_TRUE(sent) << sent.error().to_string();
  }

  static dt::Digest32 capability_hash(const md::ManualLinkCode& code) {
    return dt::capability_hash(code.account_id, code.link_id, code.capability.view());
  }

  // A link seeded on the server whose handshake the test played in memory and relayed, so that
  // both sides' next frames are the key-setup ones.
  PlayedHandshake seeded_handshake() {
    // The link is made on the server directly instead of through a real creation, but its code and
    // expiry are the server's own, so the relay accepts the frames sent below.
    auto seeded = test::seed_link(*server_, session_.device_id);
    EXPECT_TRUE(seeded) << seeded.error().to_string();
    const md::ManualLinkCode code = md::parse_manual_link_code(seeded.value().link_code).value();
    // The head hash is a recognisable fill rather than zeros, so a proof or confirmation that left
    // it out could not match by accident.
    crypto::TrustCheckpoint checkpoint{code.account_id, 3, {}, 0};
    checkpoint.head_hash.fill(0x5C);
    PlayedHandshake link =
        play_handshake(code, checkpoint, seeded->expires_at_ms, test::now_ms(), random_);
    // The frames go up in handshake order, alternating sides. Afterwards the relay expects frame 3
    // from the target and frame 2 from the issuer, which are the numbers the tests use next.
    send_as_target(code, 1, link.message_1);
    send_as_issuer(code, 1, link.message_2);
    send_as_target(code, 2, link.message_3);
    return link;
  }

  md::MultiDeviceClient client_;
  dt::Secret32 credential_;
};

TEST_F(KeySetupDevserverTest, BothHalvesAfterARealHandshakeEndWithTheSameChallengeAndProofs) {
  auto run_both = link_both(target_);
  ASSERT_TRUE(run_both.created) << run_both.created.error();
  ASSERT_TRUE(run_both.joined) << run_both.joined.error();
  IssuerHandshake& issuer = run_both.created->handshake;
  PendingTargetLink& target = *run_both.joined;
  const Uuid link_id = run_both.created->link.link_id;
  // Each half gets the hash of its own transcript. All expected proofs below are built from the
  // issuer's, so a difference between the two would show up as a failure.
  const dt::Digest32 issuer_t = dt::link_transcript_hash(issuer.transcript);
  const dt::Digest32 target_t = dt::link_transcript_hash(target.handshake.transcript);
  const dt::Digest32 head_hash = issuer.transcript.head_hash;
  const std::int64_t expiry = test::now_ms() + 60'000;
  const ApprovalAnswer approval = answer(expiry);

  // Kept apart from the target's random source, so that nothing the other thread draws can replace
  // the recorded challenge.
  RecordingRandom issuer_random;
  const LinkingServices issuer_services{server_->origin(), SystemClock::instance(), steady_sleep,
                                        issuer_random, credentials_};
  const LinkingServices target_services{server_->origin(), SystemClock::instance(), steady_sleep,
                                        target_.random, target_.credentials};
  std::optional<md::Bytes> slot;
  // The halves have to run at the same time: the issuer waits for the acknowledgement after its
  // first message, and the target waits for that message. Run one after the other, the first would
  // never get its answer.
  auto issuer_half = std::async(std::launch::async, [&] {
    return backend::run_worker_task(run_issuer_key_setup(client_, link_id, issuer_t, head_hash,
                                                         issuer, approval, slot, issuer_services));
  });
  auto target_half = std::async(std::launch::async, [&] {
    return backend::run_worker_task(run_target_key_setup(target, target_t, target_services));
  });
  // Both results are collected before anything is checked, so no thread still uses the handshakes
  // or the recorder when they are read below.
  auto issued = issuer_half.get();
  auto received = target_half.get();
  ASSERT_TRUE(issued && received);
  ASSERT_TRUE(*issued) << issued->error().to_string();
  ASSERT_TRUE(*received) << received->error().to_string();

  const TargetKeySetup& setup = **received;
  EXPECT_EQ(setup.bootstrap_credential, credential_);
  EXPECT_EQ(setup.credential_expires_at_ms, expiry);
  // The setup keeps the acknowledgement and both proofs as secrets, so the recomputed digests are
  // wrapped with secret_of before they are compared.
  EXPECT_EQ(setup.bootstrap_acknowledgement, secret_of(bootstrap_acknowledgement(credential_)));
  ASSERT_EQ(issuer_random.last().size(), 32u);
  EXPECT_TRUE(std::ranges::equal(setup.challenge.bytes, issuer_random.last()));
  EXPECT_EQ(setup.issuer_proof,
            secret_of(issuer_key_setup_proof(issuer_t, setup.challenge.bytes, head_hash)));
  EXPECT_EQ(setup.target_proof,
            secret_of(target_key_setup_proof(issuer_t, setup.challenge.bytes, head_hash)));

  std::vector<std::size_t> issuer_sizes, target_sizes;
  // Polling after 1 on the issuer's side and after 2 on the target's skips the handshake frames
  // and leaves the key-setup ones.
  for (const auto& frame : issuer_frames(target.code, 1)) issuer_sizes.push_back(frame.data.size());
  for (const auto& frame : target_frames(target.code, 2)) target_sizes.push_back(frame.data.size());
  // Each size is the message's fields plus 80 bytes. Message 1 has a 32-byte credential and an
  // 8-byte expiry, 40 + 80 = 120. Message 3 has two 32-byte values, 64 + 80 = 144. Message 5 has
  // two hashes and an 8-byte sequence, 72 + 80 = 152. The target's acknowledgement is 32 + 80 =
  // 112 and its message 4 is again 144.
  EXPECT_EQ(issuer_sizes, (std::vector<std::size_t>{120, 144, 152}));
  EXPECT_EQ(target_sizes, (std::vector<std::size_t>{112, 144}));
  // The slot keeps the sealed form of message 1, byte for byte what went to the relay, not the
  // plain credential.
  EXPECT_EQ(slot, issuer_frames(target.code, 1).front().data);
}

// What the test, as the issuer, sends the new device; each row changes one thing.
struct PlayedIssuer {
  // Unsigned and 64 bits wide as in the message, so a row can send a value that has no positive
  // signed counterpart.
  std::uint64_t expiry = 0;
  dt::Digest32 proof_head{};  // the H of the issuer proof
  dt::KeySetupConfirmMessage confirmation;
  // Seal the encoded message 1 and message 5 on the issuer's channel; empty: as the issuer
  // does.
  std::function<md::Bytes(IssuerHandshake&, const dt::SecureBytes&)> seal_first;
  std::function<md::Bytes(IssuerHandshake&, const dt::SecureBytes&)> seal_last;
};

struct TargetTamperCase {
  std::string name;
  // Runs after the correct values are filled in and before anything is sealed, so a row states
  // only its one difference. An empty function leaves the issuer honest.
  std::function<void(PlayedIssuer&, std::int64_t now)> change;
  std::string text;  // empty: accepted
};

md::Bytes flipped(md::Bytes ciphertext) {
  // One changed bit anywhere breaks the authentication of the ciphertext, so the position does not
  // matter as long as the frame is longer than 20 bytes.
  ciphertext[20] ^= 0x01;
  return ciphertext;
}

// The new device's half runs on this thread against frames already waiting on the relay, with a
// clock that stands still. Rows that fail on message 5 get there only after the device has
// accepted messages 1 and 3 and answered them.
TEST_F(KeySetupDevserverTest, TheNewDeviceRefusesEachTamperedIssuerMessage) {
  const auto other = [] {
    dt::Digest32 value{};
    value.fill(0xE7);
    return value;
  }();
  // The rows fix the limits as well as the refusals: an expiry equal to now is already too late
  // and one millisecond more is enough, while the third field of message 5 is not compared at all.
  const std::vector<TargetTamperCase> cases = {
      {"as the issuer sends it", {}, ""},
      {"an issuer proof over another H",
       [&](PlayedIssuer& issuer, std::int64_t) { issuer.proof_head = other; },
       std::string(kIssuerProofMismatch)},
      {"message 5 with another bundle hash",
       [&](PlayedIssuer& issuer, std::int64_t) { issuer.confirmation.target_bundle_hash = other; },
       std::string(kConfirmationMismatch)},
      {"message 5 with another H",
       [&](PlayedIssuer& issuer, std::int64_t) { issuer.confirmation.head_hash = other; },
       std::string(kConfirmationMismatch)},
      {"message 5 with any third field",
       [](PlayedIssuer& issuer, std::int64_t) { issuer.confirmation.admit_sequence = ~0ull; }, ""},
      {"an expiry at now", [](PlayedIssuer& issuer, std::int64_t now) { issuer.expiry = now; },
       std::string(kCredentialExpired)},
      {"an expiry one millisecond after now",
       [](PlayedIssuer& issuer, std::int64_t now) { issuer.expiry = now + 1; }, ""},
      {"an expiry with the top bit set",
       [](PlayedIssuer& issuer, std::int64_t) { issuer.expiry = 1ull << 63; },
       std::string(kCredentialExpired)},
      {"message 3 where message 1 is awaited",
       [](PlayedIssuer& issuer, std::int64_t) {
         issuer.seal_first = [](IssuerHandshake& channel, const dt::SecureBytes&) {
           // The default-built message is sealed under its own number 3, so it decrypts correctly
           // in the place of message 1 and is refused only for its number.
           const Uuid& link_id = channel.transcript.link_id;
           return issuer_sealed(channel, dt::IssuerKeySetupMessage{}, link_id,
                                dt::link_transcript_hash(channel.transcript));
         };
       },
       std::string(kInvalidCanonicalObject)},
      {"a type-1 payload of 83 bytes",
       [](PlayedIssuer& issuer, std::int64_t) {
         issuer.seal_first = [](IssuerHandshake& channel, const dt::SecureBytes& message) {
           // The frame still claims to be message 1 and its encryption is valid. Only the encoded
           // message inside has been cut short, so the refusal comes from decoding and not from
           // Noise.
           return issuer_sealed(channel, 1, 1, dt::ByteView(message.span()).first(83));
         };
       },
       std::string(kInvalidCanonicalObject)},
      {"a type-5 payload of 122 bytes",
       [](PlayedIssuer& issuer, std::int64_t) {
         issuer.seal_last = [](IssuerHandshake& channel, const dt::SecureBytes& message) {
           return issuer_sealed(channel, 5, 5, dt::ByteView(message.span()).first(122));
         };
       },
       std::string(kInvalidCanonicalObject)},
      {"one flipped ciphertext bit",
       [](PlayedIssuer& issuer, std::int64_t) {
         issuer.seal_first = [](IssuerHandshake& channel, const dt::SecureBytes& message) {
           return flipped(issuer_sealed(channel, 1, 1, message.span()));
         };
       },
       std::string(kNoiseRejected)},
  };
  for (const TargetTamperCase& row : cases) {
    SCOPED_TRACE(row.name);
    waits_.clear();
    PlayedHandshake link = seeded_handshake();
    const Uuid& link_id = link.target.code.link_id;
    const dt::Digest32& t = link.transcript_hash;
    // The clock is set once per row and then stands still, which makes the rows at now and at now
    // + 1 exact however long the relay calls take.
    clock_.set(test::now_ms());
    const std::int64_t now = clock_.now_ms();

    PlayedIssuer issuer{static_cast<std::uint64_t>(now + 60'000),
                        link.issuer.transcript.head_hash,
                        {link.issuer.target_bundle_hash, link.issuer.transcript.head_hash,
                         link.issuer.transcript.sequence + 1},
                        {},
                        {}};
    if (row.change) row.change(issuer, now);
    // A fresh challenge for each row, so the echo and the proofs checked below cannot be left over
    // from an earlier link.
    dt::Digest32 challenge{};
    random_.fill(challenge);

    // The issuer's three messages are on the relay before the new device looks.
    const dt::SecureBytes first =
        link_message(dt::BootstrapCredentialMessage{credential_, issuer.expiry}, link_id, t);
    send_as_issuer(link.target.code, 2,
                   issuer.seal_first ? issuer.seal_first(link.issuer, first)
                                     : issuer_sealed(link.issuer, 1, 1, first.span()));
    // Only the proof is computed over `proof_head`. The head hash in both transcripts stays as it
    // was, so that row fails on the proof alone.
    const dt::IssuerKeySetupMessage offer{challenge,
                                          issuer_key_setup_proof(t, challenge, issuer.proof_head)};
    send_as_issuer(link.target.code, 3, issuer_sealed(link.issuer, offer, link_id, t));
    const dt::SecureBytes last = link_message(issuer.confirmation, link_id, t);
    send_as_issuer(link.target.code, 4,
                   issuer.seal_last ? issuer.seal_last(link.issuer, last)
                                    : issuer_sealed(link.issuer, 5, 5, last.span()));

    const LinkingServices services = manual_services(server_->origin());
    auto outcome = backend::run_worker_task(run_target_key_setup(link.target, t, services));
    ASSERT_TRUE(outcome);
    // With every frame already there, the first poll for each must find it. A recorded wait would
    // mean the device had asked for the wrong number.
    EXPECT_TRUE(waits_.empty());
    if (!row.text.empty()) {
      ASSERT_FALSE(*outcome);
      EXPECT_EQ(outcome->error().outermost_phrase(), row.text);
      // A refused row ends here, since it has no setup to compare. The next row starts with a new
      // link, because this one's nonces and relay frames are used up.
      continue;
    }
    ASSERT_TRUE(*outcome) << outcome->error().to_string();
    const TargetKeySetup& setup = **outcome;
    EXPECT_EQ(setup.bootstrap_credential, credential_);
    EXPECT_EQ(setup.credential_expires_at_ms, static_cast<std::int64_t>(issuer.expiry));
    EXPECT_EQ(setup.challenge, secret_of(challenge));
    EXPECT_EQ(setup.issuer_proof, secret_of(offer.issuer_proof));

    // Its messages 2 and 4 open on the issuer's channel with the digest, echo and proof.
    const auto sent = target_frames(link.target.code, 2);
    // Fatal, because the two entries are indexed below. Exactly two also shows that the device
    // sends nothing after message 5.
    ASSERT_EQ(sent.size(), 2u);
    const auto ack = opened<dt::BootstrapAckMessage>(link.issuer, md::issuer_channel_decrypt,
                                                     sent[0].data, link_id, t);
    EXPECT_EQ(ack.credential_digest, bootstrap_acknowledgement(credential_));
    const auto response = opened<dt::TargetKeySetupMessage>(link.issuer, md::issuer_channel_decrypt,
                                                            sent[1].data, link_id, t);
    EXPECT_EQ(response.key_setup_value, challenge);
    // The proof is checked against the transcript's head hash. That holds for each accepted row,
    // since none of them changes `proof_head`.
    EXPECT_EQ(response.target_proof,
              target_key_setup_proof(t, challenge, link.issuer.transcript.head_hash));
    EXPECT_EQ(setup.target_proof, secret_of(response.target_proof));
  }
}

// What the test, as the new device, answers the issuer.
struct IssuerTamperCase {
  std::string name;
  // The payload of message 2 for the credential.
  std::function<dt::SecureBytes(const dt::Secret32& credential, const Uuid&, const dt::Digest32&)>
      acknowledgement;
  // Applied after sealing, so the payload itself is right and only the decryption can fail.
  bool flip = false;  // message 2's ciphertext with one bit flipped
  // Message 4 for the issuer's message 3; empty: the issuer fails before it.
  std::function<dt::TargetKeySetupMessage(const dt::IssuerKeySetupMessage& offer,
                                          const dt::Digest32& t, const dt::Digest32& h)>
      response;
  std::string text;  // empty: the issuer sends message 5
};

// Here the issuer's half runs on its own thread while this one plays the new device. Until its
// result is collected, this thread touches only the target's channel and the relay calls made with
// the code, so the two share no channel or client.
TEST_F(KeySetupDevserverTest, TheIssuerRefusesEachTamperedTargetMessage) {
  const auto right_ack = [](const dt::Secret32& credential, const Uuid& link_id,
                            const dt::Digest32& t) {
    return link_message(dt::BootstrapAckMessage{bootstrap_acknowledgement(credential)}, link_id, t);
  };
  const auto right_response = [](const dt::IssuerKeySetupMessage& offer, const dt::Digest32& t,
                                 const dt::Digest32& h) {
    return dt::TargetKeySetupMessage{offer.key_setup_value,
                                     target_key_setup_proof(t, offer.key_setup_value, h)};
  };
  dt::Key32 other{};
  other.fill(0xE7);
  const std::vector<IssuerTamperCase> cases = {
      {"message 2 carrying the credential itself",
       [](const dt::Secret32& credential, const Uuid& link_id, const dt::Digest32& t) {
         // The acknowledgement must be the credential's digest. Sending the credential back proves
         // possession too, but is still refused.
         return link_message(dt::BootstrapAckMessage{credential.bytes}, link_id, t);
       },
       false,
       {},
       std::string(kAcknowledgementMismatch)},
      {"message 2 with one flipped ciphertext bit",
       right_ack,
       true,
       {},
       std::string(kNoiseRejected)},
      {"a type-2 payload of 100 bytes",
       [&](const dt::Secret32& credential, const Uuid& link_id, const dt::Digest32& t) {
         const dt::SecureBytes ack = right_ack(credential, link_id, t);
         // A correct acknowledgement followed by 0xAB filler up to 100 bytes. The row expects the
         // issuer to accept it and finish, so extra bytes after message 2 do not count as a fault,
         // unlike the shortened messages in the test above.
         dt::SecureBytes longer(100);
         std::ranges::fill(longer.span(), 0xAB);
         std::ranges::copy(ack.span(), longer.data());
         return longer;
       },
       false, right_response, ""},
      {"message 4 echoing another challenge", right_ack, false,
       [&](const dt::IssuerKeySetupMessage& offer, const dt::Digest32& t, const dt::Digest32& h) {
         // Wrong echo with a right proof, and in the next row a right echo with a wrong proof.
         // Both give the same text, so only separate rows show that each value is checked by
         // itself.
         return dt::TargetKeySetupMessage{other,
                                          target_key_setup_proof(t, offer.key_setup_value, h)};
       },
       std::string(kTargetResponseMismatch)},
      {"message 4 with the right proof for another challenge", right_ack, false,
       [&](const dt::IssuerKeySetupMessage& offer, const dt::Digest32& t, const dt::Digest32& h) {
         return dt::TargetKeySetupMessage{offer.key_setup_value,
                                          target_key_setup_proof(t, other, h)};
       },
       std::string(kTargetResponseMismatch)},
  };
  for (const IssuerTamperCase& row : cases) {
    SCOPED_TRACE(row.name);
    PlayedHandshake link = seeded_handshake();
    const md::ManualLinkCode& code = link.target.code;
    const Uuid& link_id = code.link_id;
    const dt::Digest32& t = link.transcript_hash;
    const dt::Digest32 head_hash = link.issuer.transcript.head_hash;
    TargetHandshake& target = link.target.handshake;

    // Message 2 may go first: it depends on nothing the issuer sends.
    const dt::SecureBytes ack = row.acknowledgement(credential_, link_id, t);
    const md::Bytes sealed_ack = target_sealed(target, 2, 2, ack.span());
    // Message 2 is the target's relay frame 3, because frames 1 and 2 were spent on the handshake.
    // The sealed payload keeps its message number 2.
    send_as_target(code, 3, row.flip ? flipped(sealed_ack) : sealed_ack);

    std::optional<md::Bytes> slot;
    const ApprovalAnswer approval = answer(test::now_ms() + 60'000);
    const LinkingServices services = system_services(server_->origin());
    // The lambda holds references to this row's locals. They stay valid because the result is
    // collected below before the row ends.
    auto issuer_half = std::async(std::launch::async, [&] {
      return backend::run_worker_task(run_issuer_key_setup(client_, link_id, t, head_hash,
                                                           link.issuer, approval, slot, services));
    });
    // Rows without a response fail on message 2, so the issuer never sends message 3 and waiting
    // for it would only run into the time limit.
    if (row.response) {
      // Message 1 has to be opened even though only message 3 is answered, because the target's
      // channel reads the frames in nonce order.
      const auto delivered = opened<dt::BootstrapCredentialMessage>(
          target, md::target_channel_decrypt, issuer_frame_when_sent(code, 2), link_id, t);
      EXPECT_EQ(delivered.credential, credential_);
      const auto offer = opened<dt::IssuerKeySetupMessage>(
          target, md::target_channel_decrypt, issuer_frame_when_sent(code, 3), link_id, t);
      send_as_target(code, 4, target_sealed(target, row.response(offer, t, head_hash), link_id, t));
    }
    auto outcome = issuer_half.get();
    ASSERT_TRUE(outcome);
    if (!row.text.empty()) {
      ASSERT_FALSE(*outcome);
      EXPECT_EQ(outcome->error().outermost_phrase(), row.text);
      continue;
    }
    ASSERT_TRUE(*outcome) << outcome->error().to_string();
    // Message 5 is the issuer's frame 4 and the third one opened on this channel. The rows that
    // fail on message 4 never get this far.
    const auto confirmation = opened<dt::KeySetupConfirmMessage>(
        target, md::target_channel_decrypt, issuer_frame_when_sent(code, 4), link_id, t);
    EXPECT_EQ(confirmation.target_bundle_hash, target.transcript.target_bundle_hash);
    EXPECT_EQ(confirmation.head_hash, head_hash);
    // The sequence named is the one after the head that the handshake was made on.
    EXPECT_EQ(confirmation.admit_sequence, link.issuer.transcript.sequence + 1);
  }
}

}  // namespace
}  // namespace linking_test
