// The key-setup exchange without a server: the proofs and the acknowledgement against answers
// framed by hand over OpenSSL's SHA-256, the new device's frames, the credential message sealed
// once per link, and the issuer's relay waits against a scripted relay.

#include <gmock/gmock.h>
#include <openssl/sha.h>

#include "delivery/loopback_server.hpp"
#include "key_setup_fixture.hpp"
#include "linking_fixture.hpp"
#include "net/test_pki.hpp"
#include "zb/base/base64.hpp"
#include "zb/multi_device/noise/noise_relay.hpp"
#include "zb/wire/datetime.hpp"

namespace linking_test {
namespace {

using delivery::testing::LoopbackServer;
using delivery::testing::ReceivedRequest;
using delivery::testing::Reply;
using ::testing::ElementsAre;

const Uuid kAccount = Uuid::parse("a3000000-0000-4000-8000-000000000003").value();
const Uuid kLink = Uuid::parse("13000000-0000-4000-8000-000000000003").value();
// Milliseconds since the Unix epoch. The time is fixed, so expiries and their printed forms come
// out the same on each run; the expiry is one minute later.
constexpr std::int64_t kStart = 1'797'000'000'000;
constexpr std::int64_t kExpiry = kStart + 60'000;

md::Bytes bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// The labelled hash framed by hand: u16 label length, label, then u32 length and bytes of each
// part, all big-endian, hashed whole.
dt::Digest32 framed_sha256(std::string_view label, const std::vector<md::Bytes>& parts) {
  md::Bytes input{static_cast<std::uint8_t>(label.size() >> 8),
                  static_cast<std::uint8_t>(label.size())};
  input.insert(input.end(), label.begin(), label.end());
  for (const md::Bytes& part : parts) {
    // Writes the length from the highest byte to the lowest. The shift must be signed, because the
    // loop ends when it drops to -8.
    for (int shift = 24; shift >= 0; shift -= 8) {
      input.push_back(static_cast<std::uint8_t>(part.size() >> shift));
    }
    input.insert(input.end(), part.begin(), part.end());
  }
  dt::Digest32 digest{};
  SHA256(input.data(), input.size(), digest.data());
  return digest;
}

struct ProofCase {
  std::string name;
  std::uint8_t t, challenge, h;  // each value is 32 times its byte
};

// The two proofs differ only in the order of the role names at the end, the prover's own role
// first. The row with three different values would catch swapped inputs, which the row of equal
// values cannot.
TEST(KeySetupHashes, TheProofsAreTheRoleOrderedKeySetupHashesOfTheirKnownAnswers) {
  const std::vector<ProofCase> cases = {{"all zero", 0, 0, 0}, {"three distinct values", 1, 2, 3}};
  for (const ProofCase& row : cases) {
    SCOPED_TRACE(row.name);
    dt::Digest32 t{}, challenge{}, h{};
    t.fill(row.t);
    challenge.fill(row.challenge);
    h.fill(row.h);
    const md::Bytes part_t(32, row.t), part_challenge(32, row.challenge), part_h(32, row.h);
    const dt::Digest32 issuer =
        framed_sha256("MDTP1/key-setup",
                      {part_t, part_challenge, part_h, bytes_of("issuer"), bytes_of("target")});
    const dt::Digest32 target =
        framed_sha256("MDTP1/key-setup",
                      {part_t, part_challenge, part_h, bytes_of("target"), bytes_of("issuer")});
    EXPECT_EQ(issuer_key_setup_proof(t, challenge, h), issuer);
    EXPECT_EQ(target_key_setup_proof(t, challenge, h), target);
    // Without the role order both sides would give the same value, and one side could answer with
    // the proof it had just received.
    EXPECT_NE(issuer, target);
  }
}

// Unlike the proofs, this digest has no label and no length in front: it is SHA-256 over the 32
// credential bytes and nothing else.
TEST(KeySetupHashes, TheAcknowledgementIsThePlainDigestOfTheCredential) {
  const md::Bytes zero(32, 0);
  dt::Digest32 expected{};
  SHA256(zero.data(), zero.size(), expected.data());
  EXPECT_EQ(bootstrap_acknowledgement(dt::Secret32{}), expected);
}

// A link played in memory on a canonical origin; no relay is involved.
class KeySetupChannelTest : public ::testing::Test {
 protected:
  // The capability must be filled before play() runs, since the handshake is made from this code.
  KeySetupChannelTest() {
    random_.fill(code_.capability.bytes);
    random_.fill(credential_.bytes);
  }

  // Each call draws on from the same seeded source, so a test gets a new handshake that is still
  // the same on each run.
  PlayedHandshake play() {
    crypto::TrustCheckpoint checkpoint{kAccount, 4, {}, 0};
    checkpoint.head_hash.fill(0x5C);
    return play_handshake(code_, checkpoint, kExpiry, kStart, random_);
  }

  SeededRandom random_{53};
  md::ManualLinkCode code_{"https://relay.example.test", kAccount, kLink, {}};
  dt::Secret32 credential_;
};

// The slot is what makes a repeat possible: the first call fills it, and later calls return it
// without looking at the credential or the expiry. Sealing again would use up another nonce and
// give the relay different bytes for the same frame number.
TEST_F(KeySetupChannelTest, TheCredentialMessageIsSealedOnceAndItsStoredBytesSentAgain) {
  PlayedHandshake link = play();
  std::optional<md::Bytes> slot;
  auto first =
      encode_issuer_message(slot, credential_, kExpiry, kLink, link.transcript_hash, link.issuer);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(first->size(), 120u);
  ASSERT_EQ(slot, *first);
  // A second call, even with another credential, gives the stored bytes and seals nothing.
  dt::Secret32 other;
  other.bytes.fill(0x77);
  auto second =
      encode_issuer_message(slot, other, kStart, kLink, link.transcript_hash, link.issuer);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*second, *first);

  // The new device opens it as message 1, and the issuer's next frame under the next nonce.
  TargetHandshake& target = link.target.handshake;
  auto opened = md::target_channel_decrypt(target, *first);
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto payload = dt::decode_transport_frame(1, 1, kLink, link.transcript_hash, opened->span());
  ASSERT_TRUE(payload);
  const auto message =
      std::get<dt::BootstrapCredentialMessage>(dt::decode_link_message(*payload).value());
  EXPECT_EQ(message.credential, credential_);
  EXPECT_EQ(message.expires_at_ms, static_cast<std::uint64_t>(kExpiry));
  // This opens only if the second call took no nonce from the issuer's channel. Otherwise the
  // target would be one behind and the decryption would fail.
  const md::Bytes next =
      issuer_sealed(link.issuer, dt::IssuerKeySetupMessage{}, kLink, link.transcript_hash);
  EXPECT_TRUE(md::target_channel_decrypt(target, next));
}

struct KeySetupFrameCase {
  std::string name;
  dt::LinkMessage message;
  // Counts from the start of the encoded message, so a cut of 50 keeps the header's beginning and
  // drops everything from the type byte on.
  std::size_t cut;  // bytes of the encoded message kept; 0 keeps it whole
  bool built;
};

// The function gets nothing but the encoded message, so it must read the number for the frame out
// of the message's own header. It builds frames for types 2 and 4 only and refuses the issuer's
// types and a header too short to hold a type.
TEST_F(KeySetupChannelTest, TheNewDevicesFramesAreNumberedByTheirMessagesType) {
  const std::vector<KeySetupFrameCase> cases = {
      {"message 2", dt::BootstrapAckMessage{}, 0, true},
      {"message 4", dt::TargetKeySetupMessage{}, 0, true},
      {"the issuer's message 1", dt::BootstrapCredentialMessage{}, 0, false},
      {"the issuer's message 3", dt::IssuerKeySetupMessage{}, 0, false},
      {"the issuer's message 5", dt::KeySetupConfirmMessage{}, 0, false},
      {"a header without its type byte", dt::BootstrapAckMessage{}, 50, false},
  };
  dt::Digest32 t{};
  t.fill(0x11);
  for (const KeySetupFrameCase& row : cases) {
    SCOPED_TRACE(row.name);
    const dt::SecureBytes encoded = link_message(row.message, kLink, t);
    const dt::ByteView input =
        row.cut == 0 ? encoded.span() : dt::ByteView(encoded.span()).first(row.cut);
    auto frame = encode_key_setup_frame(input);
    if (!row.built) {
      ASSERT_FALSE(frame);
      EXPECT_EQ(frame.error(), dt::DeviceTrustError::InvalidCanonicalObject);
      continue;
    }
    ASSERT_TRUE(frame);
    // The variant lists the messages in the order of their types starting at 1, so index 1 is
    // message 2 and index 3 is message 4. Reordering its alternatives would break this.
    const auto type = static_cast<std::uint8_t>(row.message.index() + 1);
    auto payload = dt::decode_transport_frame(type, type, kLink, t, frame->span());
    ASSERT_TRUE(payload);
    // The frame wraps the encoded message unchanged, header included.
    EXPECT_TRUE(std::ranges::equal(*payload, encoded.span()));
  }
}

// The issuer's half against a relay that answers as scripted: every send lists the target's
// message 2, and the polls answer in turn.
class IssuerRelayWaitTest : public LinkingTest {
 protected:
  // The origin is known only once the loopback server is listening. It must be in the code before
  // the handshake is played and before reply() hashes it.
  IssuerRelayWaitTest() {
    random_.fill(code_.capability.bytes);
    code_.origin = server_.origin();
    make_own_device(Uuid::random(random_));
    clock_.set(kStart);
  }

  Reply reply(const std::vector<md::RelayPeerFrame>& frames) const {
    std::string listed;
    // Adds a comma before each entry but the first. The doubled braces are fmt's escape for
    // literal ones in the JSON.
    for (const md::RelayPeerFrame& frame : frames) {
      listed += fmt::format(R"({}{{"sender_role":"target","frame_sequence":{},"frame":"{}"}})",
                            listed.empty() ? "" : ",", frame.sequence, b64(frame.data));
    }
    return {
        200,
        fmt::format(
            R"({{"protocol_version":1,"capability_hash":"{}","origin_hash":"{}","expires_at":"{}","peer_frames":[{}]}})",
            b64(dt::capability_hash(kAccount, kLink, code_.capability.view())),
            b64(dt::origin_hash(code_.origin).value()), rfc3339(kExpiry), listed)};
  }

  // The list keeps the order of arrival, which lets a test compare the whole conversation,
  // repeated polls included, in one assertion.
  std::vector<std::string> requests() const {
    std::vector<std::string> seen;
    for (const ReceivedRequest& request : server_.requests()) {
      seen.push_back(request.method + " " + request.target);
    }
    return seen;
  }
  std::string relay_path() const { return "/v2/device-links/" + kLink.to_string() + "/noise"; }
  std::string poll_after(int after) const {
    return "GET " + relay_path() + "?receiver_role=issuer&after_sequence=" + std::to_string(after);
  }

  md::ManualLinkCode code_{"", kAccount, kLink, {}};
  // Declared before the server, because members are built in order and the server takes its
  // certificate material from here.
  test::TestPki pki_;
  // Until a test sets a handler, each request gets a 500, so one that nobody expected cannot pass
  // for a success.
  LoopbackServer server_{pki_.loopback(), [](const ReceivedRequest&) { return Reply{500, ""}; }};
  // Guards the poll counter, which the handler changes while serving requests and not from the
  // test body.
  std::mutex mutex_;
  std::size_t polls_ = 0;
};

TEST_F(IssuerRelayWaitTest, TheIssuerPollsForEachFrameAndNeverTakesItFromASendsAnswer) {
  crypto::TrustCheckpoint checkpoint{kAccount, 4, {}, 0};
  checkpoint.head_hash.fill(0x5C);
  PlayedHandshake link = play_handshake(code_, checkpoint, kExpiry, kStart, random_);
  dt::Secret32 credential;
  random_.fill(credential.bytes);
  // Sealed ahead of time as the first frame on the target's channel after the handshake. It is
  // possible because the acknowledgement depends on the credential alone.
  const md::Bytes acknowledgement = target_sealed(
      link.target.handshake, dt::BootstrapAckMessage{bootstrap_acknowledgement(credential)}, kLink,
      link.transcript_hash);
  // A send lists the target's frames from 1 on, as the relay does; the first poll lacks
  // message 2, the second lists it, the one after message 3 is refused.
  const std::vector<md::RelayPeerFrame> sent = {
      {1, link.message_1}, {2, link.message_3}, {3, acknowledgement}};
  const std::vector<md::RelayPeerFrame> listed = {{3, acknowledgement}};
  server_.set_handler([&](const ReceivedRequest& request) {
    // Each send is already answered with message 2 in its list. An issuer that took it from there
    // would skip the polls, and the request list below would come out shorter.
    if (request.method == "POST") return reply(sent);
    std::lock_guard lock(mutex_);
    const std::size_t poll = polls_++;
    // The empty list makes the issuer wait one interval and ask again with the same number, since
    // nothing new has arrived.
    if (poll == 0) return reply({});
    if (poll == 1) return reply(listed);
    return Reply{410, "gone"};
  });

  auto client = md::new_multi_device_client(store_, server_.origin(), "issuer-token", device_id_);
  ASSERT_TRUE(client) << client.error().to_string();
  const ApprovalAnswer answer{SecretText(b64(credential.bytes)), rfc3339(kExpiry)};
  std::optional<md::Bytes> slot;
  const LinkingServices services = manual_services(server_.origin());
  auto outcome = backend::run_worker_task(run_issuer_key_setup(*client, kLink, link.transcript_hash,
                                                               checkpoint.head_hash, link.issuer,
                                                               answer, slot, services));
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  // The 410 ends the half at once. It is not treated like an empty list, which would have led to
  // another wait and another poll.
  EXPECT_EQ(outcome->error().outermost_phrase(), "issuer Noise relay rejected");
  // Reads as message 1 sent, two polls for the target's frame 3, message 3 sent, then one poll for
  // frame 4. The first polls ask after 2 because the handshake used the target's frames 1 and 2.
  EXPECT_THAT(requests(), ElementsAre("POST " + relay_path(), poll_after(2), poll_after(2),
                                      "POST " + relay_path(), poll_after(3)));
  // One wait only, between the first two polls: there is none after a send and none after the
  // refusal.
  EXPECT_EQ(waits_, std::vector<std::chrono::milliseconds>{kRelayPollInterval});
  // The sealed message 1 outlives the failure, so the same bytes can be sent again for this link.
  EXPECT_TRUE(slot);
}

struct AnswerCase {
  std::string name;
  std::string credential;  // empty: 32 bytes of the test
  std::string expires_at;
  std::string text;  // empty: the decoder's or the parser's own text
};

// The answer is parsed completely before anything is sealed or sent, so a bad one costs neither a
// nonce nor a relay frame. That is also why all rows can share one played handshake.
TEST_F(IssuerRelayWaitTest, AnApprovalAnswerThatDoesNotReadEndsTheHalfBeforeAnyRequest) {
  crypto::TrustCheckpoint checkpoint{kAccount, 4, {}, 0};
  PlayedHandshake link = play_handshake(code_, checkpoint, kExpiry, kStart, random_);
  const md::Bytes good(32, 0x42);
  const std::vector<AnswerCase> cases = {
      {"31 bytes", b64(md::Bytes(31, 0x42)), rfc3339(kExpiry),
       std::string(kInvalidBase64urlLength)},
      {"33 bytes", b64(md::Bytes(33, 0x42)), rfc3339(kExpiry),
       std::string(kInvalidBase64urlLength)},
      // The decoder's and the parser's own texts.
      {"padded base64", b64(good) + "=", rfc3339(kExpiry),
       base64_decode(b64(good) + "=", Base64::url_unpadded).error().outermost_phrase()},
      {"an expiry that is not RFC 3339", b64(good), "tomorrow",
       wire::parse_datetime("tomorrow", wire::DateTimeForm::strict).error().outermost_phrase()},
  };
  auto client = md::new_multi_device_client(store_, server_.origin(), "issuer-token", device_id_);
  ASSERT_TRUE(client) << client.error().to_string();
  const LinkingServices services = manual_services(server_.origin());
  for (const AnswerCase& row : cases) {
    SCOPED_TRACE(row.name);
    const ApprovalAnswer answer{SecretText(row.credential), row.expires_at};
    std::optional<md::Bytes> slot;
    auto outcome = backend::run_worker_task(
        run_issuer_key_setup(*client, kLink, link.transcript_hash, checkpoint.head_hash,
                             link.issuer, answer, slot, services));
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().outermost_phrase(), row.text);
    // An empty slot shows that the failure came before sealing. A filled one would be sent as
    // message 1 on the next try.
    EXPECT_FALSE(slot);
  }
  EXPECT_TRUE(server_.requests().empty());
  // Nothing was sealed: the new device opens the issuer's next frame under the first nonce.
  EXPECT_TRUE(md::target_channel_decrypt(
      link.target.handshake,
      issuer_sealed(link.issuer, dt::IssuerKeySetupMessage{}, kLink, link.transcript_hash)));
}

}  // namespace
}  // namespace linking_test
