// Trusted-device envelopes between two devices with real Olm accounts, each keeping only its
// encoded snapshot between messages, and the readers and decoders around them.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "crypto_test_support.hpp"
#include "zb/crypto/envelope.hpp"
#include "zb/device_trust/link_objects.hpp"
#include "zb/wire/wire.hpp"

namespace zb::crypto::testing {
namespace {

// Exercises encrypted messages between devices that live in their stored form: send and receive
// decode a snapshot, work on the state and store it again on success. A test passes envelope bytes
// from one device's send to the other's receive. Message type 0 opens a session and type 1 follows
// once the sender has read something from its peer, so the order of sends and receives decides
// which type a test gets. The later tests give the record writers, readers and decoders fixed
// input and check the exact text, the accepted forms and the refusals.
const Uuid kConversation = id("c0000000-0000-4000-8000-0000000000c1");

// The outermost phrase of an error: the text a caller is told first.
template <class T>
std::string headline(const Result<T>& result) {
  // A success turns into a marker that equals none of the expected phrases, so a comparison with
  // an error text also fails when the call wrongly succeeds.
  if (result) return "<succeeded>";
  return result.error().outermost_phrase();
}

// Turns the text keys of a generated bundle into the decoded form that the envelope functions
// take. The members are filled by position, and the last two come from the same decoder, so
// swapping them would still compile.
device_trust::DeviceBundle bundle_of(const DeviceKeyBundle& keys) {
  return {keys.device_id, decode_ed25519_key(keys.ed25519).value(),
          decode_curve25519_key(keys.curve25519).value(),
          decode_curve25519_key(keys.fallback_key).value()};
}

// One device that keeps only its encoded snapshot between operations.
class EnvelopeDevice {
 public:
  // The device keeps a reference to `random`, which must outlive it. The pickle key is drawn first
  // and the identity second, so changing that order changes what a seed produces. The decoded
  // state is dropped at the end, leaving the public bundle and the snapshot.
  EnvelopeDevice(const Uuid& id, RandomSource& random) : random_(random), key_(key_from(random)) {
    const CryptoState state = new_identity(id, random);
    bundle_ = bundle_of(state.public_bundle);
    snapshot_ = encode_crypto_snapshot(state, key_).value();
  }

  const device_trust::DeviceBundle& bundle() const { return bundle_; }

  // Sessions are looked up by device id and not by key, so devices created again under one id
  // count together. A peer without an entry counts as 0.
  std::size_t session_count(const EnvelopeDevice& peer) const {
    const CryptoState state = load();
    const auto it = state.sessions.find(peer.bundle_.device_id);
    return it == state.sessions.end() ? 0 : it->second.size();
  }

  Result<Bytes> send(const EnvelopeDevice& peer, const Uuid& event, std::string_view text) {
    CryptoState state = load();
    auto envelope = encrypt_for_trusted_device(state, peer.bundle_, kConversation, event, "text",
                                               as_bytes(text), random_);
    // Encrypting creates or advances a session, so the new state must be stored or the next send
    // would start from the old one. After a failure the snapshot stays as it was.
    if (envelope) save(state);
    return envelope;
  }

  // The state is saved only when the envelope was read and all its bindings held.
  Result<BoundContent> receive(const EnvelopeDevice& peer, std::span<const std::uint8_t> envelope,
                               const Uuid& event) {
    CryptoState state = load();
    auto content =
        decrypt_trusted_device_envelope(state, peer.bundle_, envelope, kConversation, event);
    // Dropping the state on failure matters even when the Olm message itself was decrypted and
    // just its content was refused: the same envelope can then still be opened with the right ids.
    if (content) save(state);
    return content;
  }

  // Runs `work` on a decoded state and keeps what it changed.
  template <class Work>
  auto with_state(Work&& work) {
    // Unlike send and receive, this stores the state whatever `work` returns, an error included.
    // The state dies with the call, so the result must not point into it.
    CryptoState state = load();
    auto result = work(state);
    save(state);
    return result;
  }

 private:
  CryptoState load() const { return decode_crypto_snapshot(snapshot_, key_).value(); }
  void save(const CryptoState& state) { snapshot_ = encode_crypto_snapshot(state, key_).value(); }

  RandomSource& random_;
  // Encodes and decodes every snapshot of this device, so it has to stay the same for the device's
  // whole life.
  PickleKey key_;
  device_trust::DeviceBundle bundle_;
  // The private keys and the sessions live here between calls, in encoded form.
  Bytes snapshot_;
};

// Reads the type from the outer record, which needs no key: 0 is a pre-key message and 1 a normal
// one.
std::uint64_t message_type(std::span<const std::uint8_t> envelope) {
  return read_olm_envelope(envelope).value().olm_message.type;
}

// The event ids e0000000-0000-4000-8000-00000000000n.
Uuid event_id(int n) {
  // The number is padded with zeros to the 12 digits of the last group, so 12 gives 000000000012.
  return id(fmt::format("e0000000-0000-4000-8000-{:012d}", n));
}

class CryptoEnvelope : public ::testing::Test {
 protected:
  // Declared before the devices because both draw from it while they are constructed. Each test
  // gets a new fixture and so starts from the same two identities, without sessions.
  SeededRandom random_{20261215};
  EnvelopeDevice alice_{kAlice, random_};
  EnvelopeDevice bob_{kBob, random_};
};

TEST_F(CryptoEnvelope, PreKeyThenNormalMessagesInBothOrders) {
  struct Case {
    const char* name;
    bool alice_first;
  };
  // Each direction has its own devices and seed, so the second run does not inherit sessions from
  // the first.
  for (const Case& c : {Case{"alice starts", true}, Case{"bob starts", false}}) {
    SCOPED_TRACE(c.name);
    SeededRandom random(c.alice_first ? 1 : 2);
    EnvelopeDevice alice(kAlice, random);
    EnvelopeDevice bob(kBob, random);
    EnvelopeDevice& first = c.alice_first ? alice : bob;
    EnvelopeDevice& second = c.alice_first ? bob : alice;

    const Bytes opening = first.send(second, event_id(1), "hello").value();
    EXPECT_EQ(message_type(opening), 0u);
    const BoundContent opened = second.receive(first, opening, event_id(1)).value();
    EXPECT_EQ(as_text(opened.body), "hello");
    EXPECT_EQ(opened.content_kind, "text");
    EXPECT_EQ(opened.sender_device_id, first.bundle().device_id);
    EXPECT_EQ(opened.recipient_device_id, second.bundle().device_id);

    // The second device answers in round 2, and from then on the two alternate up to round 7.
    // Every message is normal because its sender has already read one from the peer.
    for (int round = 2; round < 8; ++round) {
      EnvelopeDevice& from = round % 2 == 0 ? second : first;
      EnvelopeDevice& to = round % 2 == 0 ? first : second;
      const std::string text = "message " + std::to_string(round);
      const Bytes envelope = from.send(to, event_id(round), text).value();
      EXPECT_EQ(message_type(envelope), 1u) << "round " << round;
      EXPECT_EQ(as_text(to.receive(from, envelope, event_id(round)).value().body), text);
    }
    // One session on each side shows that the answers reused the session of the opening message
    // instead of starting another.
    EXPECT_EQ(alice.session_count(bob), 1u);
    EXPECT_EQ(bob.session_count(alice), 1u);
  }
}

TEST_F(CryptoEnvelope, SimultaneousStartsKeepTwoSessionsEach) {
  // Both messages are sent before either is received. That makes each device create an outbound
  // session first and then add an inbound one for the peer's opening, two in all.
  const Bytes from_alice = alice_.send(bob_, event_id(1), "from alice").value();
  const Bytes from_bob = bob_.send(alice_, event_id(2), "from bob").value();
  EXPECT_EQ(as_text(bob_.receive(alice_, from_alice, event_id(1)).value().body), "from alice");
  EXPECT_EQ(as_text(alice_.receive(bob_, from_bob, event_id(2)).value().body), "from bob");
  EXPECT_EQ(alice_.session_count(bob_), 2u);
  EXPECT_EQ(bob_.session_count(alice_), 2u);

  // Each now sends with the inbound session and the other reads it with its outbound one.
  for (int round = 3; round < 7; ++round) {
    EnvelopeDevice& from = round % 2 == 0 ? alice_ : bob_;
    EnvelopeDevice& to = round % 2 == 0 ? bob_ : alice_;
    const Bytes envelope = from.send(to, event_id(round), "later").value();
    EXPECT_EQ(as_text(to.receive(from, envelope, event_id(round)).value().body), "later");
  }
  EXPECT_EQ(alice_.session_count(bob_), 2u);
  EXPECT_EQ(bob_.session_count(alice_), 2u);
}

TEST_F(CryptoEnvelope, SecondPreKeyMessageUsesTheExistingInboundSession) {
  const Bytes first = alice_.send(bob_, event_id(1), "one").value();
  // Alice has read no answer yet, so her second message is a pre-key message too. Bob has to match
  // it to the session made by the first one, or he would end up with two.
  const Bytes second = alice_.send(bob_, event_id(2), "two").value();
  EXPECT_EQ(message_type(second), 0u);
  ASSERT_TRUE(bob_.receive(alice_, first, event_id(1)));
  EXPECT_EQ(as_text(bob_.receive(alice_, second, event_id(2)).value().body), "two");
  EXPECT_EQ(bob_.session_count(alice_), 1u);
}

// A peer that starts a new session with every message (a reinstalled or hostile device under
// the same id) leaves only the newest few behind, and the newest keeps working both ways.
TEST_F(CryptoEnvelope, SessionsPerPeerAreBoundedToTheNewest) {
  std::vector<std::unique_ptr<EnvelopeDevice>> restarts;
  for (int n = 1; n <= 10; ++n) {
    // Each restart has the same device id but new keys and no sessions, so its first message has
    // to be a pre-key message.
    restarts.push_back(std::make_unique<EnvelopeDevice>(kAlice, random_));
    const Bytes opening = restarts.back()->send(bob_, event_id(n), "again").value();
    ASSERT_EQ(message_type(opening), 0u);
    ASSERT_TRUE(bob_.receive(*restarts.back(), opening, event_id(n)));
    // The count grows by one with each restart until it reaches the bound and then stays there,
    // since an old session goes for each new one.
    EXPECT_EQ(bob_.session_count(*restarts.back()),
              std::min<std::size_t>(static_cast<std::size_t>(n), kMaxSessionsPerPeer));
  }
  EnvelopeDevice& newest = *restarts.back();
  // Each earlier restart had other keys, so the newest device can read this reply just when Bob
  // picked the session it opened.
  const Bytes reply = bob_.send(newest, event_id(11), "reply").value();
  EXPECT_EQ(message_type(reply), 1u) << "bob answers in the newest session";
  EXPECT_EQ(as_text(newest.receive(bob_, reply, event_id(11)).value().body), "reply");
  const Bytes normal = newest.send(bob_, event_id(12), "normal").value();
  EXPECT_EQ(message_type(normal), 1u);
  EXPECT_EQ(as_text(bob_.receive(newest, normal, event_id(12)).value().body), "normal");
  EXPECT_EQ(bob_.session_count(newest), kMaxSessionsPerPeer);
}

// A stored state that holds more sessions with a peer than the bound keeps the newest.
TEST_F(CryptoEnvelope, ADecodedStateKeepsTheNewestSessionsOfEachPeer) {
  const PickleKey key = key_from(random_);
  CryptoState state = new_identity(kAlice, random_);
  const CryptoState bob_state = new_identity(kBob, random_);
  const auto bob_keys = bundle_of(bob_state.public_bundle);
  std::vector<std::string> pickles;
  for (std::size_t n = 0; n < kMaxSessionsPerPeer + 3; ++n) {
    auto session = Session::create_outbound(state.account, bob_keys.olm_key,
                                            bob_keys.fallback_key, random_);
    ASSERT_TRUE(session);
    // Taken before the session is moved into the state on the next line.
    pickles.push_back(session->pickle(key).value());
    state.sessions[kBob].push_back(std::move(*session));  // past the bound, as an old store
  }
  const CryptoState decoded =
      decode_crypto_snapshot(encode_crypto_snapshot(state, key).value(), key).value();
  ASSERT_EQ(decoded.sessions.at(kBob).size(), kMaxSessionsPerPeer);
  // A pickle under the same key is the same text for the same session.
  for (std::size_t n = 0; n < kMaxSessionsPerPeer; ++n) {
    // Three sessions more than the bound were stored, so entry n after decoding must be pickle n +
    // 3: the three oldest are gone and the order of the others is kept.
    EXPECT_EQ(decoded.sessions.at(kBob)[n].pickle(key).value(),
              pickles[pickles.size() - kMaxSessionsPerPeer + n]);
  }
}

TEST_F(CryptoEnvelope, NormalMessageWithoutSessionIsRefused) {
  // The exchange is there to obtain a genuine normal message. Bob answers with type 1 because he
  // has read Alice's opening.
  const Bytes opening = alice_.send(bob_, event_id(1), "one").value();
  ASSERT_TRUE(bob_.receive(alice_, opening, event_id(1)));
  const Bytes reply = bob_.send(alice_, event_id(2), "two").value();
  ASSERT_EQ(message_type(reply), 1u);
  // Another seed gives the stranger other keys than Alice under her device id.
  SeededRandom other(7);
  EnvelopeDevice stranger(kAlice, other);  // the same device id, but a state without sessions
  // Its own key differs from the envelope's recipient key, so build a matching envelope.
  OlmEnvelope envelope = read_olm_envelope(reply).value();
  // With the recipient key replaced, the envelope passes the identity check and the refusal comes
  // from the missing session.
  envelope.recipient_curve25519 = encode_key_text(stranger.bundle().olm_key);
  const std::string rewritten = encode_olm_envelope(envelope);
  EXPECT_EQ(headline(stranger.receive(bob_, as_bytes(rewritten), event_id(2))),
            "no Olm session can decrypt the normal message");
}

// Every refused envelope leaves the receiver able to read the untouched one afterwards.
TEST_F(CryptoEnvelope, EnvelopesThatDoNotMatchAreRefused) {
  // Carol takes no part in the exchange. She supplies a well-formed key that belongs to another
  // device.
  SeededRandom random(99);
  EnvelopeDevice carol(kCarol, random);
  struct Case {
    const char* name;
    std::function<void(OlmEnvelope&)> change;
    Uuid expected_event;
    const char* error;
  };
  // The errors show three stages. Ids, keys and version are compared first, and keys as text, so
  // mere padding is a mismatch. An unknown type or a body that is not base64 counts as an
  // unreadable envelope. In the last case the envelope is untouched and decrypts, but its content
  // names event 1 while the receiver expects event 9.
  const std::vector<Case> cases = {
      {"sender id of another device", [](OlmEnvelope& e) { e.sender_device_id = kCarol; },
       event_id(1), "trusted-device Olm envelope identity binding mismatch"},
      {"sender key of another device",
       [&](OlmEnvelope& e) { e.sender_curve25519 = encode_key_text(carol.bundle().olm_key); },
       event_id(1), "trusted-device Olm envelope identity binding mismatch"},
      {"sender and recipient swapped",
       [](OlmEnvelope& e) {
         std::swap(e.sender_device_id, e.recipient_device_id);
         std::swap(e.sender_curve25519, e.recipient_curve25519);
       },
       event_id(1), "trusted-device Olm envelope identity binding mismatch"},
      {"recipient key padded", [](OlmEnvelope& e) { e.recipient_curve25519 += "="; }, event_id(1),
       "trusted-device Olm envelope identity binding mismatch"},
      {"sender key padded", [](OlmEnvelope& e) { e.sender_curve25519 += "="; }, event_id(1),
       "trusted-device Olm envelope identity binding mismatch"},
      {"version 2", [](OlmEnvelope& e) { e.version = 2; }, event_id(1),
       "trusted-device Olm envelope identity binding mismatch"},
      {"message type 2", [](OlmEnvelope& e) { e.olm_message.type = 2; }, event_id(1),
       "decode trusted-device Olm envelope"},
      {"message body not base64", [](OlmEnvelope& e) { e.olm_message.body = "!!"; }, event_id(1),
       "decode trusted-device Olm envelope"},
      {"another event", [](OlmEnvelope&) {}, event_id(9),
       "trusted decrypted E2EE content binding mismatch"},
  };
  const Bytes envelope = alice_.send(bob_, event_id(1), "secret").value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoded again for each case, so that one change does not carry over into the next.
    OlmEnvelope changed = read_olm_envelope(envelope).value();
    c.change(changed);
    const std::string text = encode_olm_envelope(changed);
    EXPECT_EQ(headline(bob_.receive(alice_, as_bytes(text), c.expected_event)), c.error);
  }
  EXPECT_EQ(as_text(bob_.receive(alice_, envelope, event_id(1)).value().body), "secret");
}

TEST_F(CryptoEnvelope, OtherConversationFailsTheContentBinding) {
  const Bytes envelope = alice_.send(bob_, event_id(1), "secret").value();
  const Result<BoundContent> content = bob_.with_state([&](CryptoState& state) {
    // Any id other than kConversation would do as the wrong conversation, and kAlice is at hand.
    // The call goes through with_state because receive has kConversation built in.
    return decrypt_trusted_device_envelope(state, alice_.bundle(), envelope, kAlice, event_id(1));
  });
  EXPECT_EQ(headline(content), "trusted decrypted E2EE content binding mismatch");
}

TEST_F(CryptoEnvelope, UnreadableEnvelopeBytesAreRefused) {
  // Two of these are valid JSON: an object without members and an array that is too short. Both
  // get the same outer phrase as text that does not parse.
  for (const std::string text : {"", "{}", "[1]", "not json"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(headline(bob_.receive(alice_, as_bytes(text), event_id(1))),
              "decode trusted-device Olm envelope");
  }
}

TEST_F(CryptoEnvelope, InvalidTargetsCreateNoSession) {
  struct Case {
    const char* name;
    bool to_self;
    std::string body;
  };
  for (const Case& c : {Case{"own device", true, "hi"}, Case{"empty body", false, ""}}) {
    SCOPED_TRACE(c.name);
    const EnvelopeDevice& target = c.to_self ? alice_ : bob_;
    EXPECT_EQ(headline(alice_.send(target, event_id(1), c.body)),
              "invalid trusted-device encryption target");
    EXPECT_EQ(alice_.session_count(target), 0u);
  }
}

// A plaintext that is not a `BoundContent` (its body a base64 text instead of byte values),
// sent in a genuine Olm message of Alice's session with Bob.
TEST_F(CryptoEnvelope, PlaintextWithTextBodyIsNotBoundContent) {
  // All ids and the kind are right, so the body is the one thing wrong: the text "aGk" where the
  // reader wants numbers such as [104,105].
  const std::string plaintext = fmt::format(
      R"({{"version":1,"conversation_id":"{}","sender_device_id":"{}",)"
      R"("recipient_device_id":"{}","client_event_id":"{}","content_kind":"text","body":"aGk"}})",
      kConversation.to_string(), kAlice.to_string(), kBob.to_string(), event_id(1).to_string());
  // The session is built by hand because encrypt_for_trusted_device writes the content record
  // itself. Encrypting with the session stored in the state, not with a copy, lets with_state save
  // it in its advanced form.
  const OlmMessage message = alice_.with_state([&](CryptoState& state) {
    auto& sessions = state.sessions[kBob];
    sessions.push_back(Session::create_outbound(state.account, bob_.bundle().olm_key,
                                                bob_.bundle().fallback_key, random_)
                           .value());
    return sessions.back().encrypt(as_bytes(plaintext), random_).value();
  });
  // Type 0 fits the first message of a new outbound session. Ids and keys are the real ones, so
  // Bob gets as far as decrypting, and the refusal comes from reading the content.
  const OlmEnvelope envelope{1,
                             kAlice,
                             encode_key_text(alice_.bundle().olm_key),
                             kBob,
                             encode_key_text(bob_.bundle().olm_key),
                             {0, base64_encode(message.body, Base64::std_unpadded)}};
  EXPECT_EQ(headline(bob_.receive(alice_, as_bytes(encode_olm_envelope(envelope)), event_id(1))),
            "decode trusted bound E2EE content");
}

TEST(CryptoEnvelopeRecords, WrittenCompactlyInMemberOrder) {
  // The body holds both ends of the byte range and must come out as a list of numbers, not as
  // base64.
  const BoundContent content{1, kConversation, kAlice, kBob, event_id(1), "text", {0, 255}};
  EXPECT_EQ(encode_bound_content(content),
            R"({"version":1,"conversation_id":"c0000000-0000-4000-8000-0000000000c1",)"
            R"("sender_device_id":"0a11ce00-0000-4000-8000-000000000001",)"
            R"("recipient_device_id":"0b0b0000-0000-4000-8000-000000000002",)"
            R"("client_event_id":"e0000000-0000-4000-8000-000000000001",)"
            R"("content_kind":"text","body":[0,255]})");
  // "AAA" and "BBB" are no real keys. The writer copies key texts as they are and leaves checking
  // to the receiving side.
  const OlmEnvelope envelope{1, kAlice, "AAA", kBob, "BBB", {1, "aGk"}};
  EXPECT_EQ(encode_olm_envelope(envelope),
            R"({"version":1,"sender_device_id":"0a11ce00-0000-4000-8000-000000000001",)"
            R"("sender_curve25519":"AAA","recipient_device_id":)"
            R"("0b0b0000-0000-4000-8000-000000000002","recipient_curve25519":"BBB",)"
            R"("olm_message":{"type":1,"body":"aGk"}})");
}

TEST(CryptoEnvelopeRecords, MessageRecordReader) {
  struct Case {
    std::string json;
    bool ok;
    OlmMessageType type;
    std::string body;
  };
  // Members may come in any order, unknown ones are skipped and an array is read by position.
  // Padding is optional here, unlike in event ciphertexts. Types other than 0 and 1, a repeated or
  // missing member and the URL alphabet's "-" are refused.
  const std::vector<Case> cases = {
      {R"({"type":0,"body":"aGk"})", true, OlmMessageType::pre_key, "hi"},
      {R"({"body":"aGk=","type":1,"extra":[1,2]})", true, OlmMessageType::normal, "hi"},
      {R"([1,"aGk"])", true, OlmMessageType::normal, "hi"},
      {R"({"type":2,"body":"aGk"})", false, {}, ""},
      {R"({"type":-1,"body":"aGk"})", false, {}, ""},
      {R"({"type":0,"type":0,"body":"aGk"})", false, {}, ""},
      {R"({"type":0})", false, {}, ""},
      {R"({"type":0,"body":"a-k"})", false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto message = read_olm_message_record(as_bytes(c.json));
    ASSERT_EQ(message.has_value(), c.ok) << error_text(message);
    if (!c.ok) continue;
    EXPECT_EQ(message->type, c.type);
    EXPECT_EQ(as_text(message->body), c.body);
  }
}

TEST(CryptoEnvelopeRecords, BoundContentReader) {
  // The ids are spelled in different ways on purpose, one in capitals and one without hyphens,
  // because the reader must accept these forms and give the same value.
  const std::string ids = R"("c0000000-0000-4000-8000-0000000000c1",)"
                          R"("0A11CE00-0000-4000-8000-000000000001",)"
                          R"("0b0b0000000040008000000000000002",)"
                          R"("e0000000-0000-4000-8000-000000000001",)";
  struct Case {
    std::string json;
    bool ok;
  };
  // Body entries must lie in 0 to 255, so 256 and -1 are refused, while an empty list is read.
  // Encryption refuses an empty body, but this reader does not.
  const std::vector<Case> cases = {
      {"[1," + ids + R"("text",[104,105]])", true},
      {"[1," + ids + R"("text",[]])", true},
      {"[1," + ids + R"("text",[256]])", false},
      {"[1," + ids + R"("text",[-1]])", false},
      {"[1," + ids + R"("text","aGk"])", false},
      {"[256," + ids + R"("text",[1]])", false},
      {"[1," + ids + R"("text"])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto content = read_bound_content(as_bytes(c.json));
    ASSERT_EQ(content.has_value(), c.ok) << error_text(content);
    if (c.ok) {
      EXPECT_EQ(content->sender_device_id, kAlice);
    }
  }
}

TEST(CryptoEnvelopeDecoding, EventCiphertextsAreStrictUnpaddedBase64Url) {
  auto event_with = [](std::string ciphertext) {
    wire::SyncV2Event event;
    event.ciphertext = std::move(ciphertext);
    return event;
  };
  // "_-8" uses both characters that set the URL alphabet apart: the values 63, 62 and 60 form the
  // bits of 0xff and 0xef, with two zero bits left over.
  const std::vector<wire::SyncV2Event> good = {event_with("aGk"), event_with("_-8"),
                                               event_with("")};
  const auto decoded = decode_event_ciphertexts(good).value();
  ASSERT_EQ(decoded.size(), 3u);
  EXPECT_EQ(as_text(decoded[0].ciphertext), "hi");
  EXPECT_EQ(decoded[1].ciphertext, (Bytes{0xff, 0xef}));
  EXPECT_TRUE(decoded[2].ciphertext.empty());

  // "aGl" differs from "aGk" in its two unused last bits, which are 01 instead of 00, so it is
  // refused as a second spelling of the same bytes. The others have padding or characters of the
  // standard alphabet.
  for (const std::string bad : {"aGk=", "aGl", "a+k", "a/k"}) {
    SCOPED_TRACE(bad);
    // The bad event comes after two good ones, so the test also shows that one bad ciphertext
    // fails the whole page.
    const std::vector<wire::SyncV2Event> page = {event_with("aGk"), event_with("aGk"),
                                                 event_with(bad)};
    EXPECT_EQ(headline(decode_event_ciphertexts(page)), "decode v2 event envelope");
  }
}

TEST(CryptoEnvelopeDecoding, SenderDeliveryBundle) {
  SeededRandom random(5);
  const CryptoState state = new_identity(kAlice, random);
  const device_trust::DeviceBundle bundle = bundle_of(state.public_bundle);
  const std::string text =
      base64_encode(device_trust::encode_device_bundle(bundle), Base64::url_unpadded);
  EXPECT_EQ(decode_sender_delivery_bundle({kAlice, text}).value(), bundle);

  Bytes short_bundle = device_trust::encode_device_bundle(bundle);
  // One byte is cut before encoding, so the base64 stays valid and the refusal has to come from
  // the bundle format.
  short_bundle.pop_back();
  struct Case {
    wire::DeliveryDevice device;
    const char* error;
  };
  // In the first case the bundle itself is intact but carries Alice's id, while the delivery
  // record names Bob.
  const std::vector<Case> cases = {
      {{kBob, text}, "sender delivery bundle binding mismatch"},
      {{kAlice, text + "="}, "decode sender delivery key bundle"},
      {{kAlice, base64_encode(short_bundle, Base64::url_unpadded)},
       "delivery key bundle is not canonical MDTP v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device.key_bundle);
    EXPECT_EQ(headline(decode_sender_delivery_bundle(c.device)), c.error);
  }
}

}  // namespace
}  // namespace zb::crypto::testing
