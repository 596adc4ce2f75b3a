/*
 * Tests the trust transitions layer by layer: the byte layout, the rules within a single
 * transition, the hash, the link to a parent, and the signature. Tables of cases start from a
 * valid transition of ChainSample and break one thing at a time, so the expected error has one
 * cause. The later tests also settle which error is reported when a transition is wrong in two
 * ways.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "transition_fixture.hpp"
#include "zb/device_trust/mdtp_hash.hpp"

namespace {

using namespace trust_test;
using zb::device_trust::check_transition_shape;
using zb::device_trust::check_transition_successor;
using zb::device_trust::decode_trust_transition;
using zb::device_trust::DeviceTrustError;
using zb::device_trust::encode_trust_transition;
using zb::device_trust::transition_hash;
using zb::device_trust::verify_signed_transition;

// The largest sequence and epoch, used where adding one would wrap to 0.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
using Mutation = std::function<void(TrustTransition&)>;

// GoogleTest builds a new fixture object for every test, so no test sees another's changes to the
// chain.
class Transitions : public ::testing::Test {
 protected:
  ChainSample chain;
};

TEST_F(Transitions, EncodingFollowsTheOffsetTable) {
  // One transition per action, since the actions fill the fields differently.
  for (const TrustTransition& t : {chain.genesis(), chain.admit(), chain.revoke()}) {
    const Bytes encoding = encode_trust_transition(t);
    EXPECT_EQ(encoding, hand_encoding(t));
    const auto decoded = decode_trust_transition(encoding);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, t);
  }
  const Bytes genesis = encode_trust_transition(chain.genesis());
  // Reads as 00 10 for the label length 16, the label, "MDTP", version 00 01, action 01 and the
  // reserved 00. The literal is split before the reserved byte.
  EXPECT_EQ(to_hex({genesis.data(), 26}),
            "00104d445450312f7472616e736974696f6e4d445450000101" "00");
}

TEST_F(Transitions, DecoderRefusesEveryMalformedEncoding) {
  struct Case {
    std::string name;
    Bytes bytes;
  };
  // Built by hand so that the reader is tested without the library's writer.
  const Bytes admit = hand_encoding(chain.admit());
  const Bytes revoke = hand_encoding(chain.revoke());
  // Overwrites bytes in a copy, so the length stays 279 and the refusal must come from the value.
  auto with = [](Bytes bytes, std::size_t offset, ByteView value) {
    put(bytes, offset, value);
    return bytes;
  };
  // Offsets follow the layout: 24 action, 25 reserved, 42 sequence, 218 key version, 278 reason.
  // The later cases have a readable layout but break a rule between fields; sequence 1, for
  // example, is right for a genesis and wrong for an admit.
  std::vector<Case> cases = {
      {"278 bytes", Bytes(admit.begin(), admit.end() - 1)},
      {"280 bytes", cat({admit, be(0, 1)})},
      {"empty", Bytes{}},
      {"action 0", with(admit, 24, be(0, 1))},
      {"action 4", with(admit, 24, be(4, 1))},
      {"action 255", with(admit, 24, be(255, 1))},
      {"reserved byte 1", with(admit, 25, be(1, 1))},
      {"revoke with reason 5", with(revoke, 278, be(5, 1))},
      {"revoke with reason 0", with(revoke, 278, be(0, 1))},
      {"admit with reason 1", with(admit, 278, be(1, 1))},
      {"key version 2", with(admit, 218, be(2, 4))},
      {"admit with sequence 1", with(admit, 42, be(1, 8))},
      {"genesis with sequence 2", with(hand_encoding(chain.genesis()), 42, be(2, 8))},
  };
  // The first 24 bytes are the label length, the label, "MDTP" and the version, the same in every
  // transition. Flipping 0x20 changes the case of a letter, 'M' to 'm' for instance, so a
  // comparison that ignores case would be caught as well.
  for (std::size_t i = 0; i < 24; ++i) {
    Bytes bytes = admit;
    bytes[i] ^= 0x20;
    cases.push_back({"prefix byte " + std::to_string(i), bytes});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(decode_trust_transition(c.bytes)), DeviceTrustError::InvalidCanonicalObject)
        << c.name;
  }
}

TEST_F(Transitions, ShapeRulesPerAction) {
  // A case applies its change to a copy of base, and holds says whether the result is still well
  // formed.
  struct Case {
    const char* name;
    TrustTransition base;
    Mutation change;
    bool holds;
  };
  const TrustTransition genesis = chain.genesis(), admit = chain.admit(), revoke = chain.revoke();
  // Changes the device id and leaves the subject's signing key alone. The self revocation with
  // reason 2 still holds with that other key, so the device ids decide what counts as acting on
  // oneself.
  auto self = [&](TrustTransition& t) { t.subject_device_id = t.actor_device_id; };
  // The two kinds of revocation allow different reasons: 1 to 4 for another device, 2 alone for
  // the acting device. An admit at the largest sequence holds, because the limit on sequences
  // belongs to the successor rule and not to the shape.
  const std::vector<Case> cases = {
      {"genesis", genesis, [](TrustTransition&) {}, true},
      {"genesis with free fields changed", genesis,
       [](TrustTransition& t) {
         // These fields are not tied to any shape rule of a genesis, not even the time, which may
         // be 0.
         t.idempotency_key = uuid_filled(1);
         t.issued_at_ms = 0;
         t.subject_olm_key = {};
       },
       true},
      {"genesis sequence 2", genesis, [](TrustTransition& t) { t.sequence = 2; }, false},
      {"genesis parent hash", genesis, [](TrustTransition& t) { t.parent_hash[31] = 1; }, false},
      {"genesis epoch 1", genesis, [](TrustTransition& t) { t.revocation_epoch = 1; }, false},
      {"genesis other subject device", genesis,
       [&](TrustTransition& t) { t.subject_device_id = chain.second_id; }, false},
      {"genesis other subject key", genesis,
       [&](TrustTransition& t) { t.subject_signing_key = chain.second_device.public_key; }, false},
      {"genesis binding", genesis, [](TrustTransition& t) { t.admit_binding[0] = 1; }, false},
      {"genesis reason 2", genesis, [](TrustTransition& t) { t.reason = 2; }, false},
      {"genesis key version 2", genesis, [](TrustTransition& t) { t.key_version = 2; }, false},
      {"admit", admit, [](TrustTransition&) {}, true},
      {"admit at a large sequence", admit, [](TrustTransition& t) { t.sequence = kU64Max; }, true},
      {"admit zero binding", admit, [](TrustTransition& t) { t.admit_binding = {}; }, false},
      {"admit of itself", admit, self, false},
      {"admit sequence 1", admit, [](TrustTransition& t) { t.sequence = 1; }, false},
      {"admit sequence 0", admit, [](TrustTransition& t) { t.sequence = 0; }, false},
      {"admit reason 1", admit, [](TrustTransition& t) { t.reason = 1; }, false},
      {"admit key version 2", admit, [](TrustTransition& t) { t.key_version = 2; }, false},
      {"admit key version 0", admit, [](TrustTransition& t) { t.key_version = 0; }, false},
      {"revoke other reason 1", revoke, [](TrustTransition&) {}, true},
      {"revoke other reason 2", revoke, [](TrustTransition& t) { t.reason = 2; }, true},
      {"revoke other reason 3", revoke, [](TrustTransition& t) { t.reason = 3; }, true},
      {"revoke other reason 4", revoke, [](TrustTransition& t) { t.reason = 4; }, true},
      {"revoke other reason 0", revoke, [](TrustTransition& t) { t.reason = 0; }, false},
      {"revoke other reason 5", revoke, [](TrustTransition& t) { t.reason = 5; }, false},
      {"revoke self reason 2", revoke, [&](TrustTransition& t) { self(t), t.reason = 2; }, true},
      {"revoke self reason 1", revoke, [&](TrustTransition& t) { self(t), t.reason = 1; }, false},
      {"revoke self reason 3", revoke, [&](TrustTransition& t) { self(t), t.reason = 3; }, false},
      {"revoke self reason 4", revoke, [&](TrustTransition& t) { self(t), t.reason = 4; }, false},
      {"revoke binding", revoke, [](TrustTransition& t) { t.admit_binding[5] = 9; }, false},
      {"revoke sequence 1", revoke, [](TrustTransition& t) { t.sequence = 1; }, false},
      {"revoke key version 2", revoke, [](TrustTransition& t) { t.key_version = 2; }, false},
      {"unknown action", admit,
       [](TrustTransition& t) { t.action = static_cast<TransitionAction>(4); }, false},
  };
  for (const auto& c : cases) {
    TrustTransition t = c.base;
    c.change(t);
    // An empty optional stands for acceptance, so accepted and refused cases share one comparison.
    const std::optional<DeviceTrustError> expected =
        c.holds ? std::nullopt : std::optional(DeviceTrustError::InvalidCanonicalObject);
    EXPECT_EQ(refusal(check_transition_shape(t)), expected) << c.name;
    // The reader applies the same rules to what it decodes.
    EXPECT_EQ(decode_trust_transition(hand_encoding(t)).has_value(), c.holds) << c.name;
  }
}

TEST_F(Transitions, HashCoversEncodingAndSignature) {
  const SignedTransition genesis = chain.signed_genesis();
  EXPECT_EQ(transition_hash(genesis), hand_transition_hash(genesis));
  SignedTransition other_signature = genesis;
  // The changed signature no longer has to verify: hashing takes the bytes as they are and does
  // not check them.
  other_signature.signature[63] ^= 0x80;
  EXPECT_NE(transition_hash(other_signature), transition_hash(genesis));
  // Comparing with the hand-built hash also fixes where the signature goes in, which the
  // inequality alone would not.
  EXPECT_EQ(transition_hash(other_signature), hand_transition_hash(other_signature));
}

// A parent that needs to be no valid transition itself: the successor rule looks only at its
// account, sequence, epoch and hash.
SignedTransition parent_at(const ChainSample& chain, std::uint64_t sequence, std::uint64_t epoch) {
  // The parent hash and the other fields stay those of admit even when they no longer fit the new
  // sequence. Signing comes last, so the signature covers the changed values.
  TrustTransition t = chain.admit();
  t.sequence = sequence;
  t.revocation_epoch = epoch;
  return signed_by(chain.first_device, t);
}

TrustTransition child_of(const SignedTransition& parent, TrustTransition t) {
  // The addition is unsigned and wraps: a parent at the largest sequence gives 0 here, and a
  // revocation after the largest epoch gives epoch 0. Those are the values the cases at the limits
  // need.
  t.sequence = parent.transition.sequence + 1;
  t.parent_hash = hand_transition_hash(parent);
  // A revocation raises the epoch by one; the other actions keep the parent's.
  t.revocation_epoch =
      parent.transition.revocation_epoch + (t.action == TransitionAction::Revoke ? 1 : 0);
  return t;
}

TEST_F(Transitions, SuccessorRule) {
  struct Case {
    const char* name;
    SignedTransition parent;
    TrustTransition base;  // re-linked to the parent before `change`
    Mutation change;
    std::optional<DeviceTrustError> expected;
  };
  const SignedTransition genesis = chain.signed_genesis();
  const TrustTransition admit = chain.admit(), revoke = chain.revoke();
  // Three parents at the limits. Nothing can follow the largest sequence, but the one before it
  // still has a successor. After the largest epoch an admit is possible, as it keeps the epoch,
  // while a revocation is not.
  const SignedTransition last = parent_at(chain, kU64Max, 3);
  const SignedTransition before_last = parent_at(chain, kU64Max - 1, 3);
  const SignedTransition last_epoch = parent_at(chain, 9, kU64Max);
  const auto none = [](TrustTransition&) {};
  const auto not_successor = DeviceTrustError::NotUniqueSuccessor;
  // Linking errors win over shape errors. A genesis given the links of a successor breaks its own
  // shape too, since its sequence is 2, yet the result is NotUniqueSuccessor. The last two cases
  // are linked correctly and so reach the shape check, which reports InvalidCanonicalObject.
  const std::vector<Case> cases = {
      {"admit after genesis", genesis, admit, none, std::nullopt},
      {"revoke after genesis", genesis, revoke, none, std::nullopt},
      {"admit to the last sequence", before_last, admit, none, std::nullopt},
      {"admit after the last epoch", last_epoch, admit, none, std::nullopt},
      {"genesis as successor", genesis, admit,
       [&](TrustTransition& t) { t = chain.genesis(); }, not_successor},
      {"genesis linked like a successor", genesis, admit,
       [](TrustTransition& t) { t.action = TransitionAction::Genesis; }, not_successor},
      {"other account", genesis, admit, [](TrustTransition& t) { t.account_id = uuid_filled(0xcc); },
       not_successor},
      {"sequence skipped", genesis, admit, [](TrustTransition& t) { t.sequence = 3; }, not_successor},
      {"sequence repeated", genesis, admit, [](TrustTransition& t) { t.sequence = 1; }, not_successor},
      {"sequence past the last", last, admit, [](TrustTransition& t) { t.sequence = 0; },
       not_successor},
      {"parent hash with one bit changed", genesis, admit,
       [](TrustTransition& t) { t.parent_hash[17] ^= 0x04; }, not_successor},
      {"parent hash without the signature", genesis, admit,
       [&](TrustTransition& t) {
         // Correct framing and encoding, but without the signature part. Accepting it would let a
         // child name its parent without fixing which signature the parent carried.
         t.parent_hash = sha256(cat({be(21, 2), text("MDTP1/transition-hash"), be(279, 4),
                                     hand_encoding(genesis.transition)}));
       },
       not_successor},
      {"admit raising the epoch", genesis, admit, [](TrustTransition& t) { t.revocation_epoch = 1; },
       not_successor},
      {"revoke keeping the epoch", genesis, revoke, [](TrustTransition& t) { t.revocation_epoch = 0; },
       not_successor},
      {"revoke raising the epoch by two", genesis, revoke,
       [](TrustTransition& t) { t.revocation_epoch = 2; }, not_successor},
      {"revoke past the last epoch", last_epoch, revoke,
       [](TrustTransition& t) { t.revocation_epoch = 0; }, not_successor},
      {"linked but misshapen", genesis, admit, [](TrustTransition& t) { t.admit_binding = {}; },
       DeviceTrustError::InvalidCanonicalObject},
      {"linked revoke of itself with reason 1", genesis, revoke,
       [&](TrustTransition& t) { t.subject_device_id = t.actor_device_id; },
       DeviceTrustError::InvalidCanonicalObject},
  };
  for (const auto& c : cases) {
    // Linking has to come before the change, because child_of overwrites the sequence, parent hash
    // and epoch that many cases set.
    TrustTransition next = child_of(c.parent, c.base);
    c.change(next);
    EXPECT_EQ(refusal(check_transition_successor(next, c.parent)), c.expected) << c.name;
  }
}

TEST_F(Transitions, SignedTransitionCheck) {
  struct Case {
    const char* name;
    SignedTransition signed_transition;
    std::optional<DeviceTrustError> expected;
  };
  const TrustTransition admit = chain.admit();
  // Lends its signature to the untouched admit below. The two differ by one millisecond, so the
  // signature is genuine but covers other bytes.
  TrustTransition altered = admit;
  altered.issued_at_ms += 1;
  // An admit needs a non-zero binding, so clearing it breaks the shape whatever the signature.
  TrustTransition misshapen = admit;
  misshapen.admit_binding = {};
  TrustTransition self_revoke = chain.revoke();
  // Id and key both become the actor's, and the reason has to be 2, as no other is allowed for a
  // device that revokes itself.
  self_revoke.subject_device_id = self_revoke.actor_device_id;
  self_revoke.subject_signing_key = self_revoke.actor_signing_key;
  self_revoke.reason = 2;
  // The shape is checked ahead of the signature: a misshapen admit gives InvalidCanonicalObject
  // both with a matching signature and with a zero one. The signature is checked with the actor's
  // key, so the subject's own signature on its admission is refused. No parent is passed in, so
  // this check says nothing about the place in the chain.
  const std::vector<Case> cases = {
      {"self-signed genesis", chain.signed_genesis(), std::nullopt},
      {"admit signed by its actor", signed_by(chain.first_device, admit), std::nullopt},
      {"self revocation", signed_by(chain.first_device, self_revoke), std::nullopt},
      {"signature over another field value", {admit, sign(chain.first_device, hand_encoding(altered))},
       DeviceTrustError::InvalidTransitionSignature},
      {"signed by the subject instead of the actor", signed_by(chain.second_device, admit),
       DeviceTrustError::InvalidTransitionSignature},
      {"zero signature", {admit, {}}, DeviceTrustError::InvalidTransitionSignature},
      {"misshapen with a valid signature", signed_by(chain.first_device, misshapen),
       DeviceTrustError::InvalidCanonicalObject},
      {"misshapen with no signature", {misshapen, {}}, DeviceTrustError::InvalidCanonicalObject},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(verify_signed_transition(c.signed_transition)), c.expected) << c.name;
  }
}

}  // namespace
