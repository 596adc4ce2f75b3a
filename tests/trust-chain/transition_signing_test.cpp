/*
 * Checks that locally signed genesis, admission and revocation transitions are accepted by the
 * chain verifier, and that bad requests are refused with the expected error. The fixture creates
 * three devices with real Olm accounts from one seeded random source. Chains grow by signing
 * against the roster that verifying the preceding chain yields, so each step depends on the one
 * before. Refusals run from tables, using rosters edited by hand or an account that doesn't match
 * the actor.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "chain_builder.hpp"
#include "zb/crypto/key_text.hpp"
#include "zb/multi_device/transition_signing.hpp"
#include "zb/multi_device/trust_chain.hpp"

namespace chain_test {
namespace {

namespace md = zb::multi_device;
using zb::crypto::DeviceState;
using zb::crypto::VerifiedRoster;
using zb::device_trust::DeviceBundle;

// A checkpoint counter at this value has no successor, which is how the exhaustion cases are
// reached.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// A device with a real Olm account and the bundle of its identity keys.
struct OlmDevice {
  zb::crypto::Account account;
  DeviceBundle bundle;
};

// The bundle keys are decoded from the account's own identity keys, so a signature by this account
// verifies against bundle.signing_key. Pairing the bundle with another device's account is how the
// tests get a bad signature.
OlmDevice olm_device(std::uint8_t n, zb::RandomSource& random) {
  auto account = zb::crypto::Account::create(random);
  EXPECT_TRUE(account);
  const auto keys = account->identity_keys();
  EXPECT_TRUE(keys);
  DeviceBundle bundle;
  bundle.device_id = uuid_filled(n);
  bundle.signing_key = *zb::crypto::decode_ed25519_key(keys->ed25519);
  bundle.olm_key = *zb::crypto::decode_curve25519_key(keys->curve25519);
  // The account is moved out last, after its identity keys have been read.
  return {std::move(*account), bundle};
}

class LocalSigning : public ::testing::Test {
 protected:
  // Must be declared before the devices: members are initialised in declaration order and each
  // olm_device() call draws from this source. The fixed seed keeps runs repeatable.
  zb::SeededRandom random_{42};
  OlmDevice first_ = olm_device(1, random_);
  OlmDevice second_ = olm_device(2, random_);
  OlmDevice third_ = olm_device(3, random_);
  zb::Uuid account_ = uuid_filled(0xA0);

  // Signs afresh on each call and draws a new idempotency key, so two calls give chains with
  // different head hashes. A test that needs a chain and its roster together must keep one chain
  // and derive the roster from it. EXPECT is used because ASSERT can't return from a function with
  // a result.
  std::vector<SignedTransition> genesis_chain() {
    auto genesis = md::sign_genesis_transition(account_, first_.bundle, 1000, first_.account, random_);
    EXPECT_TRUE(genesis);
    return {*genesis};
  }
  // Replays the whole chain from its genesis, so the returned checkpoint always belongs to the
  // last transition passed in.
  VerifiedRoster roster_of(const std::vector<SignedTransition>& chain) {
    auto roster = md::verify_trust_chain(chain, std::nullopt);
    EXPECT_TRUE(roster) << roster.error().to_string();
    return *roster;
  }
  // The first device admits the second one.
  std::vector<SignedTransition> two_device_chain() {
    // The admission is signed against the roster of this same chain, which gives it sequence 2 and
    // the genesis hash as its parent; a roster from another genesis_chain() call would not link.
    auto chain = genesis_chain();
    auto admit = md::sign_admit_transition(roster_of(chain), first_.bundle.device_id,
                                           second_.bundle, bytes_filled(7), 2000, first_.account,
                                           random_);
    EXPECT_TRUE(admit);
    chain.push_back(*admit);
    return chain;
  }

  // Both verifications accept `transition` after `chain`, and agree.
  void expect_chain_and_suffix_accept(const std::vector<SignedTransition>& chain,
                                      const SignedTransition& transition) {
    // One path replays everything from genesis, the other applies just the new transition to the
    // roster of the old chain. Equal rosters mean a device that catches up by suffix ends in the
    // same state. A failed ASSERT here leaves this helper only, and the calling test goes on.
    auto longer = chain;
    longer.push_back(transition);
    const auto full = md::verify_trust_chain(longer, std::nullopt);
    ASSERT_TRUE(full) << full.error().to_string();
    const std::vector<SignedTransition> suffix{transition};
    const auto extended = md::apply_trust_suffix(roster_of(chain), suffix);
    ASSERT_TRUE(extended) << extended.error().to_string();
    EXPECT_EQ(*extended, *full);
  }
};

// A genesis is self-issued: actor and subject are the same device, the sequence starts at 1, the
// parent hash is zero and the epoch is 0.
TEST_F(LocalSigning, GenesisOpensAChainOfItsOwn) {
  const auto chain = genesis_chain();
  const TrustTransition& t = chain.front().transition;
  EXPECT_EQ(t.action, TransitionAction::Genesis);
  EXPECT_EQ(t.account_id, account_);
  EXPECT_EQ(t.sequence, 1u);
  EXPECT_EQ(t.parent_hash, Bytes32{});
  EXPECT_EQ(t.revocation_epoch, 0u);
  EXPECT_EQ(t.actor_device_id, first_.bundle.device_id);
  EXPECT_EQ(t.subject_device_id, first_.bundle.device_id);
  EXPECT_EQ(t.actor_signing_key, first_.bundle.signing_key);
  EXPECT_EQ(t.subject_signing_key, first_.bundle.signing_key);
  EXPECT_EQ(t.subject_olm_key, first_.bundle.olm_key);
  EXPECT_EQ(t.issued_at_ms, 1000u);
  EXPECT_EQ(t.reason, 0);
  const VerifiedRoster roster = roster_of(chain);
  ASSERT_EQ(roster.devices.size(), 1u);
  EXPECT_EQ(roster.devices.at(first_.bundle.device_id).state, DeviceState::active);
  // The head hash is compared with one computed by the test helper, not with another value from
  // the verifier.
  EXPECT_EQ(roster.checkpoint.head_hash, hand_transition_hash(chain.front()));

  // Same account, bundle and time as before: the fresh idempotency key alone makes the second
  // genesis hash differently.
  const auto again =
      md::sign_genesis_transition(account_, first_.bundle, 1000, first_.account, random_);
  ASSERT_TRUE(again);
  EXPECT_NE(again->transition.idempotency_key, t.idempotency_key);
  EXPECT_NE(hand_transition_hash(*again), hand_transition_hash(chain.front()));
}

// The bundle names the first device's key but the second account signs. The signing function
// checks its own result, so the mismatch surfaces as an error instead of a transition that others
// would reject.
TEST_F(LocalSigning, GenesisWithAnotherAccountsKeyDoesNotVerify) {
  const auto refused =
      md::sign_genesis_transition(account_, first_.bundle, 1000, second_.account, random_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outermost_phrase(), "local genesis signature does not verify");
  EXPECT_EQ(refused.error().cause(), "invalid transition signature");
}

// Position fields come from the checkpoint: sequence 1 becomes 2, the head hash becomes the
// parent, and the epoch stays 0 because an admission doesn't raise it.
TEST_F(LocalSigning, AdmissionFollowsTheCheckpointAndPassesBothVerifications) {
  const auto chain = genesis_chain();
  const VerifiedRoster roster = roster_of(chain);
  const auto admit = md::sign_admit_transition(roster, first_.bundle.device_id, second_.bundle,
                                               bytes_filled(7), 2000, first_.account, random_);
  ASSERT_TRUE(admit) << admit.error().to_string();
  const TrustTransition& t = admit->transition;
  EXPECT_EQ(t.action, TransitionAction::Admit);
  EXPECT_EQ(t.account_id, roster.checkpoint.account_id);
  EXPECT_EQ(t.sequence, 2u);
  EXPECT_EQ(t.parent_hash, roster.checkpoint.head_hash);
  EXPECT_EQ(t.revocation_epoch, 0u);
  EXPECT_EQ(t.subject_device_id, second_.bundle.device_id);
  EXPECT_EQ(t.subject_signing_key, second_.bundle.signing_key);
  EXPECT_EQ(t.subject_olm_key, second_.bundle.olm_key);
  EXPECT_EQ(t.admit_binding, bytes_filled(7));
  expect_chain_and_suffix_accept(chain, *admit);
}

// The caller passes only the target's id; the subject keys come from its roster entry. The
// sequence goes from 2 to 3 and the epoch from 0 to 1.
TEST_F(LocalSigning, RevocationCopiesTheRosterIdentityAndPassesBothVerifications) {
  const auto chain = two_device_chain();
  const VerifiedRoster roster = roster_of(chain);
  const auto revoke =
      md::sign_revocation_transition(roster, first_.bundle.device_id, second_.bundle.device_id,
                                     md::kDeactivateReason, 3000, first_.account, random_);
  ASSERT_TRUE(revoke) << revoke.error().to_string();
  const TrustTransition& t = revoke->transition;
  EXPECT_EQ(t.action, TransitionAction::Revoke);
  EXPECT_EQ(t.sequence, 3u);
  EXPECT_EQ(t.revocation_epoch, 1u);
  EXPECT_EQ(t.parent_hash, roster.checkpoint.head_hash);
  EXPECT_EQ(t.subject_signing_key, second_.bundle.signing_key);
  EXPECT_EQ(t.subject_olm_key, second_.bundle.olm_key);
  EXPECT_EQ(t.key_version, 1u);
  // A revocation carries a zero binding, while an admission with a zero binding is refused.
  EXPECT_EQ(t.admit_binding, Bytes32{});
  EXPECT_EQ(t.reason, 1);
  expect_chain_and_suffix_accept(chain, *revoke);
}

struct Refusal {
  std::string name;
  // Deferred so that the call runs inside expect_refusals(), under the trace that names the case.
  std::function<zb::Result<SignedTransition>()> sign;
  std::string error;
  // The default lets table rows leave the cause out; an empty cause asserts that there is none.
  std::string cause = {};
};

void expect_refusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = c.sign();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outermost_phrase(), c.error);
    // An empty cause demands an error without contexts, meaning the request was turned down
    // directly. Otherwise the phrase wraps an inner error, whose text is compared as well.
    if (c.cause.empty()) {
      EXPECT_TRUE(refused.error().contexts().empty());
    } else {
      EXPECT_EQ(refused.error().cause(), c.cause);
    }
  }
}

TEST_F(LocalSigning, AdmissionRefusals) {
  const VerifiedRoster one = roster_of(genesis_chain());
  const VerifiedRoster two = roster_of(two_device_chain());
  // Editing a verified roster reaches states without signing the transitions that would lead
  // there.
  VerifiedRoster revoked_issuer = two;
  revoked_issuer.devices.at(first_.bundle.device_id).state = DeviceState::revoked;
  VerifiedRoster revoked_target = two;
  revoked_target.devices.at(second_.bundle.device_id).state = DeviceState::revoked;
  const auto admit = [&](const VerifiedRoster& roster, const OlmDevice& issuer,
                         const DeviceBundle& target) {
    // The roster and issuer are held by reference, so pass named objects that outlive
    // expect_refusals(); a temporary would dangle. The target is copied.
    return [&, target] {
      return md::sign_admit_transition(roster, issuer.bundle.device_id, target, bytes_filled(7),
                                       2000, issuer.account, random_);
    };
  };
  // One phrase covers three situations. With the revoked target just one device is active, so the
  // existing id causes the refusal; with the third device the id is new, so the two active devices
  // do.
  const std::string kLimit = "device limit reached or target identity already exists";
  expect_refusals({
      {"issuer not in the roster", admit(one, third_, second_.bundle),
       "admission actor is not in the verified roster"},
      {"revoked issuer", admit(revoked_issuer, first_, third_.bundle),
       "admission actor is not active"},
      {"target id already active", admit(one, first_, first_.bundle), kLimit},
      {"target id revoked", admit(revoked_target, first_, second_.bundle), kLimit},
      {"two active devices", admit(two, first_, third_.bundle), kLimit},
      {"signed by another account",
       [&] {
         // Written out because the helper above always signs with the issuer's own account and a
         // non-zero binding.
         return md::sign_admit_transition(one, first_.bundle.device_id, second_.bundle,
                                          bytes_filled(7), 2000, third_.account, random_);
       },
       "locally signed ADMIT is invalid", "invalid transition signature"},
      {"zero binding",
       [&] {
         return md::sign_admit_transition(one, first_.bundle.device_id, second_.bundle, Bytes32{},
                                          2000, first_.account, random_);
       },
       "locally signed ADMIT is invalid", "invalid canonical object"},
  });
}

TEST_F(LocalSigning, RevocationRefusals) {
  const VerifiedRoster two = roster_of(two_device_chain());
  const auto first_id = first_.bundle.device_id;
  const auto second_id = second_.bundle.device_id;
  const auto third_id = third_.bundle.device_id;
  VerifiedRoster revoked_target = two;
  revoked_target.devices.at(second_id).state = DeviceState::revoked;
  // Adding one to the maximum would wrap to 0, so both counters must be refused before the
  // increment.
  VerifiedRoster at_last_sequence = two;
  at_last_sequence.checkpoint.sequence = kMax64;
  VerifiedRoster at_last_epoch = two;
  at_last_epoch.checkpoint.revocation_epoch = kMax64;
  // The next sequence would be 1, the place of a genesis, so the revocation built there is refused
  // as an invalid object.
  VerifiedRoster at_sequence_zero = two;
  at_sequence_zero.checkpoint.sequence = 0;
  const auto revoke = [&](const VerifiedRoster& roster, zb::Uuid actor, zb::Uuid target,
                          std::uint8_t reason, const OlmDevice& signer) {
    // The ids and the reason are parameters by value and end with the outer call, so they have to
    // be copied; the roster and signer refer to objects of the test.
    return [&, actor, target, reason] {
      return md::sign_revocation_transition(roster, actor, target, reason, 3000, signer.account,
                                            random_);
    };
  };
  // Neither device is in this roster, so getting the reason error shows that the reason is checked
  // before any lookup.
  const VerifiedRoster empty;
  expect_refusals({
      {"reason 0 before the roster", revoke(empty, first_id, second_id, 0, first_),
       "revocation reason is required"},
      {"actor not in the roster", revoke(two, third_id, second_id, 1, third_),
       "revocation actor is not in the verified roster"},
      {"target not in the roster", revoke(two, first_id, third_id, 1, first_),
       "revocation target is not in the verified roster"},
      {"target already revoked", revoke(revoked_target, first_id, second_id, 1, first_),
       "revocation requires active devices"},
      {"own device", revoke(two, first_id, first_id, 1, first_),
       "sibling revocation cannot target the current device"},
      {"sequence exhausted", revoke(at_last_sequence, first_id, second_id, 1, first_),
       "trust sequence exhausted"},
      {"epoch exhausted", revoke(at_last_epoch, first_id, second_id, 1, first_),
       "revocation epoch exhausted"},
      {"checkpoint at sequence 0", revoke(at_sequence_zero, first_id, second_id, 1, first_),
       "invalid locally built revocation", "invalid canonical object"},
      {"signed by another account", revoke(two, first_id, second_id, 1, third_),
       "local revocation signature does not verify", "invalid transition signature"},
  });
}

}  // namespace
}  // namespace chain_test
