/*
 * Runs the trust chain verifier over tables of small chains and checks either the exact roster or
 * the exact error text. A case builds its chain with ChainBuilder, verify_trust_chain walks it
 * from genesis, optionally against a pinned checkpoint, and the result is compared with a roster
 * put together by hand. The accepted chains without a pin are used a second time: they are cut at
 * each inner position, and apply_trust_suffix must reach the same roster from the verified prefix.
 * A second table feeds bad suffixes to a good base roster. The remaining tests cover epoch
 * overflow, checkpoint equality, fingerprints and the parsing of state names.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>

#include "chain_builder.hpp"
#include "zb/multi_device/trust_chain.hpp"

namespace chain_test {
namespace {

using zb::crypto::DeviceState;
using zb::crypto::TrustCheckpoint;
using zb::crypto::VerifiedDevice;
using zb::crypto::VerifiedRoster;
using zb::multi_device::apply_trust_suffix;
using zb::multi_device::verify_trust_chain;


// Device `donor` under the id of `holder`.
TestDevice with_id_of(const TestDevice& donor, const TestDevice& holder) {
  // The copy keeps both keys of the donor, so it is a different identity that claims a known id.
  // As an actor it gives "key changed", as a subject "duplicate device identity".
  TestDevice device = donor;
  device.id = holder.id;
  return device;
}

// A device with its own id but one key of `other`.
TestDevice with_olm_key_of(const TestDevice& device, const TestDevice& other) {
  // Copying the device and replacing one key leaves the id and the other key new, so a refusal can
  // come from the shared key alone.
  TestDevice copy = device;
  copy.olm_key = other.olm_key;
  return copy;
}
// Counterpart for the signing key. The two helpers are separate because reuse of either key by
// itself must be refused.
TestDevice with_signing_key_of(const TestDevice& device, const TestDevice& other) {
  TestDevice copy = device;
  copy.signing_key = other.signing_key;
  return copy;
}

// Starting point of many cases: two transitions, with A and B both active. It returns a fresh
// builder by value, so a case can extend it without touching another case.
ChainBuilder two_devices() {
  ChainBuilder b;
  b.genesis(A).admit(A, B);
  return b;
}
// Three transitions, leaving A active and B revoked. The revocation frees a place: admitting C to
// two_devices() exceeds the device limit, while admitting C here is accepted.
ChainBuilder second_revoked() {
  ChainBuilder b = two_devices();
  b.revoke(A, B);
  return b;
}

// The roster that `chain` must verify to: devices by test number with their states.
VerifiedRoster expected_roster(std::span<const SignedTransition> chain,
                               const std::vector<std::pair<std::uint8_t, DeviceState>>& devices) {
  // Built from the case's device numbers and the hand_ helpers rather than from the verifier's
  // output, so the comparison does not check the verifier against itself.
  VerifiedRoster roster;
  roster.checkpoint = hand_checkpoint(chain);
  for (const auto& [n, state] : devices) {
    const TestDevice device = test_device(n);
    // Entries are keyed by device id. The fourth member is 1 for every device, so a chain that
    // should give another value there cannot be described with this helper.
    roster.devices[device.id] =
        VerifiedDevice{device.id, device.signing_key, device.olm_key, 1, state};
    // A revoked device stays in the devices map with its state and is also recorded by
    // fingerprint. Leaving out either half would make the roster comparison fail.
    if (state == DeviceState::revoked) roster.revoked_fingerprints.insert(hand_fingerprint(device));
  }
  return roster;
}

// Expects `error` to read `text`, as a context over `cause` when a cause is given.
void expect_error(const zb::Error& error, const std::string& text, const std::string& cause) {
  // Without a cause the error must carry no context at all, so an unexpected wrapper around the
  // right text also fails. With a cause, the outer phrase and the inner reason are checked
  // separately.
  if (cause.empty()) {
    EXPECT_TRUE(error.contexts().empty()) << error.to_string();
    EXPECT_EQ(error.cause(), text);
  } else {
    EXPECT_EQ(error.outermost_phrase(), text);
    EXPECT_EQ(error.cause(), cause);
  }
}

using Pin = std::function<TrustCheckpoint(const ChainBuilder&)>;

// One row of the verification table. The chain is stored as a function, so each test that walks
// the table builds its own copy.
struct ChainCase {
  std::string name;
  std::function<ChainBuilder()> build;
  std::string error;  // empty: the chain is accepted
  // Set only for errors that wrap another one. When empty, expect_error demands that the error has
  // no context.
  std::string cause = {};
  // Expected devices by number, read only for accepted chains. Rows with an error leave it empty.
  std::vector<std::pair<std::uint8_t, DeviceState>> devices = {};
  // Makes the checkpoint from the finished chain, so a pin can sit at its head, behind it or
  // beside it. An empty function means the chain is verified without a pin.
  Pin pinned = {};
};

// Inner cause shared by both tables. The outer text differs: "trust transition signature invalid"
// for a whole chain, "trust suffix signature invalid" for a suffix.
const std::string kBadSignature = "invalid transition signature";
// Cause for a wrong parent hash, a skipped sequence and a second genesis alike, so these rows do
// not tell the three faults apart.
const std::string kNotSuccessor = "transition is not the unique successor of its parent";

// Several rows also fix which check answers first. B revoked and admitted again under its old id
// is both a revoked identity and a duplicate id, and the revoked identity must be reported. New
// keys under that same id give the duplicate error instead.
std::vector<ChainCase> chain_cases() {
  return {
      {"empty chain", [] { return ChainBuilder(); }, "trust chain is empty"},
      {"admit first, badly signed",
       [] {
         ChainBuilder b;
         // The chain has two faults, a missing genesis and a bad signature. The expected text is
         // the one about genesis, so that check must come before the signature check.
         b.admit(A, B).corrupt_last_signature();
         return b;
       },
       "trust chain does not start with genesis"},
      {"genesis alone", [] { return ChainBuilder().genesis(A); }, "", "",
       {{1, DeviceState::active}}},
      {"genesis badly signed", [] { return ChainBuilder().genesis(A).corrupt_last_signature(); },
       "trust transition signature invalid", kBadSignature},
      {"admit signed by another key",
       [] {
         ChainBuilder b;
         b.genesis(A);
         // Filled in by hand so that the actor fields and the device given to append can differ.
         TrustTransition t = b.successor(TransitionAction::Admit);
         t.actor_device_id = A.id;
         t.actor_signing_key = A.signing_key;
         t.subject_device_id = B.id;
         t.subject_signing_key = B.signing_key;
         t.subject_olm_key = B.olm_key;
         t.admit_binding = bytes_filled(1);
         // The transition names A and A's key as the actor, but B is handed over for signing. The
         // signature therefore does not match actor_signing_key, although the fields themselves
         // describe an ordinary admission.
         return b.append(t, B);
       },
       "trust transition signature invalid", kBadSignature},
      {"wrong parent hash",
       [] { return ChainBuilder().genesis(A).admit(A, B, [](auto& t) { t.parent_hash[0] ^= 1; }); },
       "invalid trust transition successor", kNotSuccessor},
      {"skipped sequence",
       [] { return ChainBuilder().genesis(A).admit(A, B, [](auto& t) { ++t.sequence; }); },
       "invalid trust transition successor", kNotSuccessor},
      {"second genesis", [] { return ChainBuilder().genesis(A).genesis(B); },
       "invalid trust transition successor", kNotSuccessor},
      {"two devices", two_devices, "", "", {{1, DeviceState::active}, {2, DeviceState::active}}},
      {"admit by unknown actor", [] { return ChainBuilder().genesis(A).admit(C, B); },
       "trust actor is unknown"},
      {"admit with the actor's key changed",
       [] { return ChainBuilder().genesis(A).admit(with_id_of(D, A), B); },
       "trust actor is not active or key changed"},
      {"admit by revoked actor",
       [] { return two_devices().revoke(B, A).admit(A, C); },
       "trust actor is not active or key changed"},
      {"third active device", [] { return two_devices().admit(A, C); }, "device limit exceeded"},
      {"admit after a revocation", [] { return second_revoked().admit(A, C); }, "", "",
       {{1, DeviceState::active}, {2, DeviceState::revoked}, {3, DeviceState::active}}},
      {"revoked identity under a new id",
       [] { return second_revoked().admit(A, same_identity(B, 9)); },
       "revoked device identity cannot be admitted again"},
      {"revoked identity under its old id", [] { return second_revoked().admit(A, B); },
       "revoked device identity cannot be admitted again"},
      {"new identity under a revoked id",
       [] { return second_revoked().admit(A, with_id_of(C, B)); }, "duplicate device identity"},
      {"new identity under an active id", [] { return two_devices().admit(A, with_id_of(C, B)); },
       "duplicate device identity"},
      {"reused Olm key of an active device",
       [] { return ChainBuilder().genesis(A).admit(A, with_olm_key_of(B, A)); },
       "device identity key reuse"},
      {"reused signing key of a revoked device",
       [] { return second_revoked().admit(A, with_signing_key_of(C, B)); },
       "device identity key reuse"},
      {"revocation by revoked actor", [] { return second_revoked().revoke(B, A); },
       "trust actor is not active or key changed"},
      {"revocation of unknown device", [] { return two_devices().revoke(A, C); },
       "revocation subject is unknown"},
      {"revocation of revoked device", [] { return second_revoked().admit(A, C).revoke(A, B); },
       "revocation subject identity mismatch"},
      {"revocation naming another Olm key",
       [] { return two_devices().revoke(A, B, 1, [](auto& t) { t.subject_olm_key[3] ^= 1; }); },
       "revocation subject identity mismatch"},
      {"revocation with reason 4", [] { return two_devices().revoke(A, B, 4); }, "", "",
       {{1, DeviceState::active}, {2, DeviceState::revoked}}},
      {"self-removal beside a sibling", [] { return two_devices().revoke(B, B, 2); }, "", "",
       {{1, DeviceState::active}, {2, DeviceState::revoked}}},
      {"last device removes itself", [] { return ChainBuilder().genesis(A).revoke(A, A, 2); },
       "last active device cannot remove itself"},
      // Against a pinned checkpoint.
      {"pinned at the head", two_devices, "", "",
       {{1, DeviceState::active}, {2, DeviceState::active}},
       [](const ChainBuilder& b) { return hand_checkpoint(b.chain()); }},
      {"longer chain through the pinned head", second_revoked, "", "",
       {{1, DeviceState::active}, {2, DeviceState::revoked}},
       [](const ChainBuilder& b) { return hand_checkpoint(b.prefix(1)); }},
      {"pinned at sequence 0 with the genesis hash", two_devices, "", "",
       {{1, DeviceState::active}, {2, DeviceState::active}},
       [](const ChainBuilder& b) {
         // Takes the checkpoint of the genesis alone and lowers its sequence to 0, keeping the
         // genesis hash. A pin of this form must still be accepted as lying on the chain.
         TrustCheckpoint pinned = hand_checkpoint(b.prefix(1));
         pinned.sequence = 0;
         return pinned;
       }},
      {"shorter than pinned", two_devices, "trust rollback detected", "", {},
       [](const ChainBuilder& b) {
         // The builder passed in is const and must stay at two transitions, so a copy is extended.
         // The pin then covers three transitions while the chain under test has two, which is a
         // rollback.
         ChainBuilder longer = b;
         longer.revoke(A, B);
         return hand_checkpoint(longer.chain());
       }},
      {"lower revocation epoch than pinned", two_devices, "trust rollback detected", "", {},
       [](const ChainBuilder& b) {
         // The pin lies at the genesis, behind the chain's head, so length gives no reason to
         // refuse. The chain has no revocation and its epoch is below the pinned 1, so the epoch
         // alone must trigger the rollback error.
         TrustCheckpoint pinned = hand_checkpoint(b.prefix(1));
         pinned.revocation_epoch = 1;
         return pinned;
       }},
      {"same length, other head", two_devices, "trust fork detected", "", {},
       [](const ChainBuilder& b) {
         // Sequence, epoch and account match the chain's own head, and one bit in byte 31 of the
         // hash differs. That isolates the fork check for equal lengths.
         TrustCheckpoint pinned = hand_checkpoint(b.chain());
         pinned.head_hash[31] ^= 1;
         return pinned;
       }},
      {"longer chain past another head", two_devices, "trust fork detected at pinned checkpoint",
       "", {},
       [](const ChainBuilder&) {
         ChainBuilder other;
         // Another issue time gives a genesis with another hash. The pin has one transition and
         // the chain two, so the mismatch shows up at the pinned position inside the chain, which
         // has its own error text.
         other.genesis(A, [](auto& t) { t.issued_at_ms = 1; });
         return hand_checkpoint(other.chain());
       }},
      {"pinned for another account", two_devices, "trust account changed", "", {},
       [](const ChainBuilder& b) {
         // The rest of the checkpoint equals the chain's head, so nothing but the account can
         // cause the refusal.
         TrustCheckpoint pinned = hand_checkpoint(b.chain());
         pinned.account_id = uuid_filled(0xB0);
         return pinned;
       }},
  };
}

// A failed ASSERT leaves the whole loop, so later rows are not run. SCOPED_TRACE puts the row's
// name into each failure message.
TEST(TrustChain, VerifiesEachChainToItsRosterOrError) {
  for (const ChainCase& c : chain_cases()) {
    SCOPED_TRACE(c.name);
    // Named so that it outlives the reference to its chain and can also be given to the pin
    // function.
    const ChainBuilder builder = c.build();
    const auto& chain = builder.chain();
    std::optional<TrustCheckpoint> pinned;
    // Left as nullopt when the row has no pin. Calling an empty std::function would throw
    // bad_function_call.
    if (c.pinned) pinned = c.pinned(builder);
    const auto roster = verify_trust_chain(chain, pinned);
    if (!c.error.empty()) {
      ASSERT_FALSE(roster);
      expect_error(roster.error(), c.error, c.cause);
      continue;
    }
    ASSERT_TRUE(roster) << roster.error().to_string();
    // Compares the whole roster, so the checkpoint and the revoked fingerprints must match as well
    // as the devices.
    EXPECT_EQ(*roster, expected_roster(chain, c.devices));
  }
}

// Verifying a chain at once and verifying a prefix followed by its suffix must agree. Otherwise a
// roster would depend on how its transitions arrived.
TEST(TrustChain, SuffixOfAnAcceptedChainGivesTheSameRoster) {
  for (const ChainCase& c : chain_cases()) {
    // Refused chains have no roster to compare with, and the pinned rows reuse chains that other
    // rows already supply.
    if (!c.error.empty() || c.pinned) continue;
    SCOPED_TRACE(c.name);
    const ChainBuilder builder = c.build();
    const auto full = verify_trust_chain(builder.chain(), std::nullopt);
    ASSERT_TRUE(full);
    // An empty suffix is not an error and hands the roster back unchanged.
    EXPECT_EQ(apply_trust_suffix(*full, {}), *full);
    // Starts at 1 because an empty prefix is refused as an empty chain. A chain of four
    // transitions is cut at 1, 2 and 3; the genesis alone gives no cut.
    for (std::size_t split = 1; split < builder.chain().size(); ++split) {
      const auto base = verify_trust_chain(builder.prefix(split), std::nullopt);
      ASSERT_TRUE(base);
      const auto suffix = std::span(builder.chain()).subspan(split);
      const auto extended = apply_trust_suffix(*base, suffix);
      ASSERT_TRUE(extended) << split << ": " << extended.error().to_string();
      EXPECT_EQ(*extended, *full) << split;
    }
  }
}

// One row of the suffix table. Each chain consists of a base that must verify and a remainder that
// must be refused.
struct SuffixCase {
  std::string name;
  std::function<ChainBuilder()> build;
  std::size_t base_length;  // transitions behind the roster; the rest is the suffix
  std::string error;
  std::string cause = {};
  // Where the suffix starts when it is not right after the roster's head.
  std::optional<std::size_t> suffix_start = {};
};

// One text, without a cause, covers seven rows: a genesis, a wrong sequence, parent, epoch or
// account, and a repeated head. The epoch must rise with a revocation and stay put on an
// admission.
const std::string kNotUnique = "trust suffix is not the unique successor of the pinned head";

// The base length puts the faulty transition first in the suffix. For the second revocation of B
// the chain is genesis, admit B, revoke B, admit C, revoke B again, so the base is 4 and the
// suffix is the fifth transition alone.
std::vector<SuffixCase> suffix_cases() {
  return {
      {"genesis", [] { return two_devices().genesis(C); }, 2, kNotUnique},
      {"skipped sequence",
       [] { return two_devices().revoke(A, B, 1, [](auto& t) { ++t.sequence; }); }, 2, kNotUnique},
      {"other parent",
       [] { return two_devices().revoke(A, B, 1, [](auto& t) { t.parent_hash[0] ^= 1; }); }, 2,
       kNotUnique},
      {"epoch not raised by a revocation",
       [] { return two_devices().revoke(A, B, 1, [](auto& t) { --t.revocation_epoch; }); }, 2,
       kNotUnique},
      {"epoch raised by an admission",
       [] { return ChainBuilder().genesis(A).admit(A, B, [](auto& t) { ++t.revocation_epoch; }); },
       1, kNotUnique},
      {"other account",
       [] { return two_devices().revoke(A, B, 1, [](auto& t) { t.account_id.bytes[0] ^= 1; }); },
       2, kNotUnique},
      {"repeats the head", two_devices, 2, kNotUnique, "", 1},
      {"badly signed", [] { return two_devices().revoke(A, B).corrupt_last_signature(); }, 2,
       "trust suffix signature invalid", kBadSignature},
      {"revoked identity", [] { return second_revoked().admit(A, same_identity(B, 9)); }, 3,
       "revoked identity cannot be admitted by suffix"},
      {"new identity under an active id", [] { return two_devices().admit(A, with_id_of(C, B)); },
       2, "duplicate device identity"},
      {"reused Olm key", [] { return second_revoked().admit(A, with_olm_key_of(C, B)); }, 3,
       "device identity key reuse"},
      {"third active device", [] { return two_devices().admit(A, C); }, 2,
       "device limit exceeded"},
      {"unknown actor", [] { return ChainBuilder().genesis(A).admit(C, B); }, 1,
       "trust actor is unknown"},
      {"revoked actor", [] { return second_revoked().revoke(B, A); }, 3,
       "trust actor is not active or key changed"},
      {"unknown revocation subject", [] { return two_devices().revoke(A, C); }, 2,
       "revocation subject is unknown"},
      {"revoked revocation subject", [] { return second_revoked().admit(A, C).revoke(A, B); }, 4,
       "revocation subject identity mismatch"},
      {"last device removes itself", [] { return ChainBuilder().genesis(A).revoke(A, A, 2); }, 1,
       "last active device cannot remove itself"},
  };
}

TEST(TrustSuffix, RefusesEachBadSuffixWithItsOwnText) {
  for (const SuffixCase& c : suffix_cases()) {
    SCOPED_TRACE(c.name);
    const ChainBuilder builder = c.build();
    // The base has to verify by itself, or a refusal further down would say nothing about the
    // suffix.
    const auto roster = verify_trust_chain(builder.prefix(c.base_length), std::nullopt);
    ASSERT_TRUE(roster) << roster.error().to_string();
    // Normally the suffix begins where the base ends. The row that repeats the head has base
    // length 2 and start 1, so it hands over the second transition again although the roster
    // already includes it.
    const auto suffix = std::span(builder.chain()).subspan(c.suffix_start.value_or(c.base_length));
    const auto refused = apply_trust_suffix(*roster, suffix);
    ASSERT_FALSE(refused);
    expect_error(refused.error(), c.error, c.cause);
  }
}

TEST(TrustSuffix, RevocationAtTheLargestEpochOverflows) {
  ChainBuilder builder = two_devices();
  auto roster = verify_trust_chain(builder.chain(), std::nullopt);
  ASSERT_TRUE(roster);
  // Changed after verification, since no chain of practical length reaches this value. One more
  // revocation would wrap the unsigned counter to 0.
  roster->checkpoint.revocation_epoch = std::numeric_limits<std::uint64_t>::max();
  // The builder does not know of the altered roster, so its transition carries the epoch that
  // follows its own chain. The overflow must therefore be reported ahead of the epoch mismatch.
  builder.revoke(A, B);
  const auto refused = apply_trust_suffix(*roster, std::span(builder.chain()).subspan(2));
  ASSERT_FALSE(refused);
  expect_error(refused.error(), "revocation epoch overflow", "");
}

TEST(TrustChain, CheckpointsAreEqualOnlyInAllFourFields) {
  const TrustCheckpoint base = hand_checkpoint(two_devices().chain());
  EXPECT_TRUE(zb::multi_device::trust_checkpoint_eq(base, base));
  // One change per field, with the byte changes placed at index 15 of the account and 16 of the
  // hash, so a comparison of leading bytes alone would be caught.
  const std::vector<std::function<void(TrustCheckpoint&)>> changes = {
      [](auto& c) { c.account_id.bytes[15] ^= 1; },
      [](auto& c) { ++c.sequence; },
      [](auto& c) { c.head_hash[16] ^= 1; },
      [](auto& c) { ++c.revocation_epoch; },
  };
  for (const auto& change : changes) {
    // A fresh copy for each change keeps the others out, so exactly one field differs.
    TrustCheckpoint other = base;
    change(other);
    EXPECT_FALSE(zb::multi_device::trust_checkpoint_eq(base, other));
  }
}

TEST(TrustChain, FingerprintIsTheLabelledDigestOfBothKeys) {
  EXPECT_EQ(zb::multi_device::device_fingerprint(A.signing_key, A.olm_key), hand_fingerprint(A));
  const auto roster = verify_trust_chain(second_revoked().chain(), std::nullopt);
  ASSERT_TRUE(roster);
  // Both fingerprints are expected although B is revoked: the set is taken over all devices in the
  // roster, whatever their state.
  const zb::crypto::FingerprintSet expected{hand_fingerprint(A), hand_fingerprint(B)};
  EXPECT_EQ(zb::multi_device::roster_fingerprints(roster->devices), expected);
}

TEST(TrustChain, ParsesRosterStates) {
  // Two spellings lead to the incomplete state. The match is exact, so another letter case, a
  // trailing space and the empty string are refused.
  const std::vector<std::pair<std::string, std::optional<DeviceState>>> cases = {
      {"active", DeviceState::active},
      {"incomplete", DeviceState::incomplete},
      {"pending_key_setup", DeviceState::incomplete},
      {"security_blocked", DeviceState::security_blocked},
      {"revoked", DeviceState::revoked},
      {"Active", std::nullopt},
      {"", std::nullopt},
      {"revoked ", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto state = zb::multi_device::parse_roster_state(text);
    if (expected) {
      ASSERT_TRUE(state);
      EXPECT_EQ(*state, *expected);
    } else {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error().cause(), "invalid roster state");
    }
  }
}

}  // namespace
}  // namespace chain_test
