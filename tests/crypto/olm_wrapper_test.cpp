// The account and session wrappers against the real Olm implementation: identity and
// fallback keys, signatures, pickles, session set-up and message failures.

#include <gtest/gtest.h>
#include <sodium.h>

#include "crypto_test_support.hpp"
#include "zb/crypto/olm.hpp"

namespace zb::crypto::testing {
namespace {

// Drives the account and session wrappers directly, with no bundle or snapshot in between.
// make_peer() gives a party an account and its decoded public keys. One party's keys feed
// create_outbound, the first message from that session feeds create_inbound on the other account,
// and the new session then decrypts the same message. Failure tests expect an error for a wrong
// key, sender, type or damaged input, and check that a session still reads good messages after
// refusing bad ones.
struct Peer {
  Account account;
  PublicKey curve25519;
  PublicKey fallback_key;
};

Peer make_peer(RandomSource& random) {
  auto account = Account::create(random).value();
  // Must run before the fallback key is queried, as a new account has none.
  EXPECT_TRUE(account.generate_fallback_key(random).has_value());
  const auto keys = account.identity_keys().value();
  const auto fallback = account.unpublished_fallback_key().value();
  // EXPECT, because ASSERT_TRUE returns no value and would not compile in a function that returns
  // a Peer. With value_or("") below, a missing key ends as a decoding error instead of a read of
  // an empty optional.
  EXPECT_TRUE(fallback.has_value());
  return Peer{std::move(account), decode_curve25519_key(keys.curve25519).value(),
              decode_curve25519_key(fallback.value_or("")).value()};
}

class CryptoOlmWrappers : public ::testing::Test {
 protected:
  SeededRandom random_{0x0a11ce};
  // Draws from random_, so it must be declared after it.
  PickleKey key_ = PickleKey::generate(random_);
};

TEST_F(CryptoOlmWrappers, AccountKeysAndFallbackKeyLifecycle) {
  auto account = Account::create(random_).value();
  const auto keys = account.identity_keys().value();
  EXPECT_EQ(keys.curve25519.size(), 43u);
  EXPECT_TRUE(decode_ed25519_key(keys.ed25519).has_value());

  // The outer value() shows that the query worked, the inner nullopt that no key is waiting to be
  // published.
  EXPECT_EQ(account.unpublished_fallback_key().value(), std::nullopt);
  ASSERT_TRUE(account.generate_fallback_key(random_).has_value());
  const auto fallback = account.unpublished_fallback_key().value();
  ASSERT_TRUE(fallback.has_value());
  EXPECT_TRUE(decode_curve25519_key(*fallback).has_value());
  // An identity key returned by mistake would have the right form and pass the check above.
  EXPECT_NE(*fallback, keys.curve25519);
  // From here on the account no longer reports the key, so a caller that needs its text must read
  // it first.
  account.mark_keys_as_published();
  EXPECT_EQ(account.unpublished_fallback_key().value(), std::nullopt);
}

TEST_F(CryptoOlmWrappers, SignatureVerifiesWithTheIdentityKey) {
  const auto account = Account::create(random_).value();
  const PublicKey signing_key = decode_ed25519_key(account.identity_keys()->ed25519).value();
  const std::string message = R"({"version":1})";
  const Signature signature = account.sign(as_bytes(message)).value();
  EXPECT_EQ(crypto_sign_verify_detached(signature.data(), as_bytes(message).data(), message.size(),
                                        signing_key.data()),
            0);
  // Leaves the closing brace out of the checked length, which must void the signature.
  EXPECT_NE(crypto_sign_verify_detached(signature.data(), as_bytes(message).data(),
                                        message.size() - 1, signing_key.data()),
            0);
}

TEST_F(CryptoOlmWrappers, AccountPickleRestoresOnlyUnderItsKey) {
  const auto account = Account::create(random_).value();
  const std::string pickle = account.pickle(key_).value();
  const auto restored = Account::unpickle(pickle, key_);
  ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
  EXPECT_EQ(restored->identity_keys()->ed25519, account.identity_keys()->ed25519);
  EXPECT_EQ(restored->identity_keys()->curve25519, account.identity_keys()->curve25519);

  // Wrong key with an intact pickle; the next two lines use the right key with a cut and an empty
  // pickle, and ask only for some failure.
  EXPECT_EQ(error_text(Account::unpickle(pickle, PickleKey::generate(random_))), "BAD_ACCOUNT_KEY");
  EXPECT_FALSE(Account::unpickle(pickle.substr(0, pickle.size() / 2), key_).has_value());
  EXPECT_FALSE(Account::unpickle("", key_).has_value());
}

TEST_F(CryptoOlmWrappers, PreKeyMessageOpensAnInboundSessionAndTheReplyIsNormal) {
  Peer alice = make_peer(random_);
  Peer bob = make_peer(random_);
  auto outbound =
      Session::create_outbound(alice.account, bob.curve25519, bob.fallback_key, random_).value();

  // The initiator sends pre-key messages until it has decrypted a reply, as they carry what the
  // other side needs for its session.
  const OlmMessage first = outbound.encrypt(as_bytes("hello bob"), random_).value();
  EXPECT_EQ(first.type, OlmMessageType::pre_key);
  // Setting up the session does not yield the text, so the same message goes to decrypt()
  // afterwards.
  auto inbound = Session::create_inbound(bob.account, alice.curve25519, first).value();
  EXPECT_EQ(as_text(inbound.decrypt(first).value().span()), "hello bob");

  const OlmMessage reply = inbound.encrypt(as_bytes("hello alice"), random_).value();
  EXPECT_EQ(reply.type, OlmMessageType::normal);
  // Reading the reply is what switches the outbound session to normal messages.
  EXPECT_EQ(as_text(outbound.decrypt(reply).value().span()), "hello alice");
  // Once answered, the outbound side sends normal messages too.
  EXPECT_EQ(outbound.encrypt(as_bytes("again"), random_)->type, OlmMessageType::normal);
}

TEST_F(CryptoOlmWrappers, AssigningOverAnAccountOrSessionKeepsTheAssignedOneWorking) {
  Peer alice = make_peer(random_);
  Peer bob = make_peer(random_);
  Peer carol = make_peer(random_);
  auto outbound =
      Session::create_outbound(alice.account, carol.curve25519, carol.fallback_key, random_)
          .value();
  // Replaces a live session towards carol; bob could not open a message from the old one.
  outbound =
      Session::create_outbound(alice.account, bob.curve25519, bob.fallback_key, random_).value();
  const OlmMessage first = outbound.encrypt(as_bytes("to bob"), random_).value();

  // Read before the move, after which bob.account must not be queried.
  const auto bob_keys = bob.account.identity_keys().value();
  carol.account = std::move(bob.account);
  EXPECT_EQ(carol.account.identity_keys().value().curve25519, bob_keys.curve25519);
  // Opening bob's message shows that the private keys moved too, not just the public key compared
  // above.
  auto inbound = Session::create_inbound(carol.account, alice.curve25519, first).value();
  EXPECT_EQ(as_text(inbound.decrypt(first).value().span()), "to bob");
}

TEST_F(CryptoOlmWrappers, FailedDecryptionLeavesMessageAndSessionUsable) {
  Peer alice = make_peer(random_);
  Peer bob = make_peer(random_);
  Peer carol = make_peer(random_);
  auto alice_to_bob =
      Session::create_outbound(alice.account, bob.curve25519, bob.fallback_key, random_).value();
  auto alice_to_carol =
      Session::create_outbound(alice.account, carol.curve25519, carol.fallback_key, random_)
          .value();
  const OlmMessage first = alice_to_bob.encrypt(as_bytes("one"), random_).value();
  auto bob_from_alice = Session::create_inbound(bob.account, alice.curve25519, first).value();
  ASSERT_TRUE(bob_from_alice.decrypt(first).has_value());

  const OlmMessage second = alice_to_bob.encrypt(as_bytes("two"), random_).value();
  // Another session does not open it, and the message it was given stays intact.
  const OlmMessage unrelated = alice_to_carol.encrypt(as_bytes("other"), random_).value();
  EXPECT_FALSE(bob_from_alice.decrypt(unrelated).has_value());
  OlmMessage tampered = second;
  // The last byte of an Olm message belongs to its MAC, so one flipped bit there gives a MAC
  // error. The change is made to a copy, and second stays as sent.
  tampered.body.back() ^= 0x01;
  EXPECT_EQ(error_text(bob_from_alice.decrypt(tampered)), "BAD_MESSAGE_MAC");
  // Works only if the failed attempts did not use up the key for this message.
  EXPECT_EQ(as_text(bob_from_alice.decrypt(second).value().span()), "two");
}

TEST_F(CryptoOlmWrappers, InboundSessionChecksTheSenderAndTheMessageType) {
  Peer alice = make_peer(random_);
  Peer bob = make_peer(random_);
  Peer carol = make_peer(random_);
  auto outbound =
      Session::create_outbound(alice.account, bob.curve25519, bob.fallback_key, random_).value();
  const OlmMessage first = outbound.encrypt(as_bytes("hi"), random_).value();

  // The message is meant for bob, but the sender key given is carol's and does not match the one
  // inside it.
  EXPECT_EQ(error_text(Session::create_inbound(bob.account, carol.curve25519, first)),
            "BAD_MESSAGE_KEY_ID");
  // Same body with another type, so the refusal rests on the type alone and carries the wrapper's
  // own text.
  EXPECT_EQ(error_text(Session::create_inbound(bob.account, alice.curve25519,
                                               OlmMessage{OlmMessageType::normal, first.body})),
            "an inbound session starts only from a pre-key message");
  EXPECT_FALSE(Session::create_inbound(bob.account, alice.curve25519,
                                       OlmMessage{OlmMessageType::pre_key, Bytes{1, 2, 3}})
                   .has_value());
  // A pre-key message made for another account's keys opens nothing here.
  EXPECT_FALSE(Session::create_inbound(carol.account, alice.curve25519, first).has_value());
}

TEST_F(CryptoOlmWrappers, SessionPickleKeepsTheRatchetState) {
  Peer alice = make_peer(random_);
  Peer bob = make_peer(random_);
  auto outbound =
      Session::create_outbound(alice.account, bob.curve25519, bob.fallback_key, random_).value();
  const OlmMessage first = outbound.encrypt(as_bytes("1"), random_).value();
  auto inbound = Session::create_inbound(bob.account, alice.curve25519, first).value();
  // Moves the ratchet before pickling, so the pickle holds more than the starting state.
  ASSERT_TRUE(inbound.decrypt(first).has_value());

  // The second message is made after the pickle, so the restored state must be enough to derive
  // its key.
  auto restored = Session::unpickle(inbound.pickle(key_).value(), key_).value();
  const OlmMessage second = outbound.encrypt(as_bytes("2"), random_).value();
  EXPECT_EQ(as_text(restored.decrypt(second).value().span()), "2");
  // A session pickle reports a wrong key with the same code as an account pickle.
  EXPECT_EQ(
      error_text(Session::unpickle(inbound.pickle(key_).value(), PickleKey::generate(random_))),
      "BAD_ACCOUNT_KEY");
}

}  // namespace
}  // namespace zb::crypto::testing
