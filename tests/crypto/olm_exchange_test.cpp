// Two devices with real Olm accounts exchanging messages in every order, each decoding its
// stored snapshot before and encoding it after every single message.

#include <gtest/gtest.h>

#include "crypto_test_support.hpp"

namespace zb::crypto::testing {
namespace {

// One device that keeps only its encoded snapshot between operations.
class Device {
 public:
  Device(const Uuid& id, RandomSource& random)
      : id_(id), random_(random), key_(PickleKey::generate(random)) {
    const CryptoState state = new_identity(id, random);
    bundle_ = state.public_bundle;
    snapshot_ = encode_crypto_snapshot(state, key_).value();
  }

  const DeviceKeyBundle& bundle() const { return bundle_; }

  std::size_t session_count(const Device& peer) {
    const CryptoState state = load();
    const auto it = state.sessions.find(peer.id_);
    return it == state.sessions.end() ? 0 : it->second.size();
  }

  // Encrypts with the newest session towards `peer`, starting one from its bundle if needed.
  OlmMessage send(const Device& peer, std::string_view text) {
    CryptoState state = load();
    auto& sessions = state.sessions[peer.id_];
    if (sessions.empty()) {
      sessions.push_back(Session::create_outbound(
                             state.account, decode_curve25519_key(peer.bundle_.curve25519).value(),
                             decode_curve25519_key(peer.bundle_.fallback_key).value(), random_)
                             .value());
    }
    OlmMessage message = sessions.back().encrypt(as_bytes(text), random_).value();
    save(state);
    return message;
  }

  // Tries the sessions with `peer` newest first; a pre-key message that none opens starts a
  // new inbound session. The snapshot is saved only when the message was read.
  Result<std::string> receive(const Device& peer, const OlmMessage& message) {
    CryptoState state = load();
    auto& sessions = state.sessions[peer.id_];
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
      if (auto plaintext = it->decrypt(message)) {
        save(state);
        return as_text(plaintext->span());
      }
    }
    if (message.type != OlmMessageType::pre_key) return fail("no session decrypts the message");
    auto inbound = Session::create_inbound(
        state.account, decode_curve25519_key(peer.bundle_.curve25519).value(), message);
    if (!inbound) return std::unexpected(inbound.error());
    auto plaintext = inbound->decrypt(message);
    if (!plaintext) return std::unexpected(plaintext.error());
    sessions.push_back(std::move(*inbound));
    save(state);
    return as_text(plaintext->span());
  }

 private:
  CryptoState load() {
    auto state = decode_crypto_snapshot(snapshot_, key_);
    EXPECT_TRUE(state.has_value()) << state.error().to_string();
    return std::move(state).value();
  }
  void save(const CryptoState& state) { snapshot_ = encode_crypto_snapshot(state, key_).value(); }

  Uuid id_;
  RandomSource& random_;
  PickleKey key_;
  DeviceKeyBundle bundle_;
  Bytes snapshot_;
};

class CryptoOlmExchange : public ::testing::Test {
 protected:
  // Sends `text` from `from` to `to` and checks its type and that it arrives.
  void deliver(Device& from, Device& to, std::string_view text, OlmMessageType type) {
    const OlmMessage message = from.send(to, text);
    EXPECT_EQ(message.type, type) << text;
    const auto received = to.receive(from, message);
    ASSERT_TRUE(received.has_value()) << text << ": " << received.error().to_string();
    EXPECT_EQ(*received, text);
  }

  SeededRandom random_{0xe8c4};
  Device alice_{kAlice, random_};
  Device bob_{kBob, random_};
};

TEST_F(CryptoOlmExchange, InitiatorSendsPreKeyMessagesUntilAnswered) {
  for (const bool alice_first : {true, false}) {
    SCOPED_TRACE(alice_first ? "alice first" : "bob first");
    Device alice(kAlice, random_);
    Device bob(kBob, random_);
    Device& initiator = alice_first ? alice : bob;
    Device& responder = alice_first ? bob : alice;
    deliver(initiator, responder, "first", OlmMessageType::pre_key);
    deliver(initiator, responder, "second", OlmMessageType::pre_key);
    deliver(responder, initiator, "reply", OlmMessageType::normal);
    deliver(initiator, responder, "after reply", OlmMessageType::normal);
    deliver(responder, initiator, "and back", OlmMessageType::normal);
    EXPECT_EQ(initiator.session_count(responder), 1u);
    EXPECT_EQ(responder.session_count(initiator), 1u);
  }
}

TEST_F(CryptoOlmExchange, PreKeyMessagesDeliveredLateStillOpenOneSession) {
  const OlmMessage first = alice_.send(bob_, "one");
  const OlmMessage second = alice_.send(bob_, "two");
  EXPECT_EQ(second.type, OlmMessageType::pre_key);
  // The second arrives first and opens the session; the first is read by that session.
  EXPECT_EQ(bob_.receive(alice_, second).value(), "two");
  EXPECT_EQ(bob_.receive(alice_, first).value(), "one");
  EXPECT_EQ(bob_.session_count(alice_), 1u);
}

TEST_F(CryptoOlmExchange, SimultaneousStartsKeepBothSessionsOnEachSide) {
  const OlmMessage from_alice = alice_.send(bob_, "hi bob");
  const OlmMessage from_bob = bob_.send(alice_, "hi alice");
  ASSERT_EQ(from_alice.type, OlmMessageType::pre_key);
  ASSERT_EQ(from_bob.type, OlmMessageType::pre_key);
  EXPECT_EQ(bob_.receive(alice_, from_alice).value(), "hi bob");
  EXPECT_EQ(alice_.receive(bob_, from_bob).value(), "hi alice");
  EXPECT_EQ(alice_.session_count(bob_), 2u);
  EXPECT_EQ(bob_.session_count(alice_), 2u);

  // Each now sends in the inbound session, the newest, which the other reads with its
  // outbound one.
  deliver(alice_, bob_, "alice again", OlmMessageType::normal);
  deliver(bob_, alice_, "bob again", OlmMessageType::normal);
  deliver(alice_, bob_, "and again", OlmMessageType::normal);
  EXPECT_EQ(alice_.session_count(bob_), 2u);
  EXPECT_EQ(bob_.session_count(alice_), 2u);
}

TEST_F(CryptoOlmExchange, NormalMessageWithoutASessionIsRefused) {
  deliver(alice_, bob_, "open", OlmMessageType::pre_key);
  deliver(bob_, alice_, "answer", OlmMessageType::normal);
  const OlmMessage normal = alice_.send(bob_, "for bob only");
  Device carol(kCarol, random_);
  EXPECT_EQ(error_text(carol.receive(alice_, normal)), "no session decrypts the message");
  // Bob still reads it: the failed attempt elsewhere changed nothing.
  EXPECT_EQ(bob_.receive(alice_, normal).value(), "for bob only");
}

TEST_F(CryptoOlmExchange, PreKeyMessageFromAnotherIdentityIsRefused) {
  Device carol(kCarol, random_);
  const OlmMessage from_carol = carol.send(bob_, "pretending to be alice");
  EXPECT_EQ(error_text(bob_.receive(alice_, from_carol)), "BAD_MESSAGE_KEY_ID");
  EXPECT_EQ(bob_.session_count(alice_), 0u);
  EXPECT_EQ(bob_.receive(carol, from_carol).value(), "pretending to be alice");
}

}  // namespace
}  // namespace zb::crypto::testing
