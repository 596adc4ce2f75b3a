// The encrypted snapshot of the encryption state: round trips, every refusal of the decoder,
// and the identity operations on a decoded state.

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>

#include "crypto_test_support.hpp"
#include "zb/base/base64.hpp"
#include "zb/crypto/crypto_state.hpp"
#include "zb/wire/wire.hpp"

namespace zb::crypto::testing {
namespace {

// The tests take the state of a device through encryption, JSON and back, and check both what
// survives and what is refused. A state is encoded under one pickle key, read back as a record,
// changed in one field where a refusal is wanted, written out again and decoded. The record is
// plain JSON around encrypted pickles, which is why a test can alter one part and leave the rest
// valid. The key and the identities of alice, bob and carol come from one seeded generator, so the
// data is the same on each run.
class CryptoSnapshots : public ::testing::Test {
 protected:
  Bytes encode(const CryptoState& state) { return encode_crypto_snapshot(state, key_).value(); }

  // Parses the encoder's own output, so a test starts from a valid record and has to spoil just
  // the field it is about. A failed step throws from value() and fails the test.
  EncryptedSnapshot record_of(const CryptoState& state) {
    return wire::read<EncryptedSnapshot>(encode(state)).value();
  }

  // Writes the record straight to JSON without passing through encode_crypto_snapshot, so altered
  // fields reach the decoder exactly as the test set them.
  Bytes bytes_of(const EncryptedSnapshot& record) {
    const std::string json = wire::write(record);
    return Bytes(json.begin(), json.end());
  }

  std::string decode_error(const EncryptedSnapshot& record) {
    return error_text(decode_crypto_snapshot(bytes_of(record), key_));
  }

  // Gives `state` a new outbound session towards `peer`, appended as the peer's newest.
  void add_session(CryptoState& state, const Uuid& peer_id, const CryptoState& peer) {
    // The session is made from the peer's public keys alone, so the peer's state stays as it was.
    // The generator moves on between calls, so two sessions towards the same peer differ.
    auto session = Session::create_outbound(
        state.account, decode_curve25519_key(peer.public_bundle.curve25519).value(),
        decode_curve25519_key(peer.public_bundle.fallback_key).value(), random_);
    // A failed ASSERT returns from this helper only. The calling test would go on without the new
    // session.
    ASSERT_TRUE(session.has_value()) << session.error().to_string();
    state.sessions[peer_id].push_back(std::move(*session));
  }

  // Members are initialised in declaration order and all of those below draw from this generator,
  // so it has to stay first. Reordering the others changes which random bytes each one gets.
  SeededRandom random_{0x5a};
  PickleKey key_ = PickleKey::generate(random_);
  CryptoState alice_ = new_identity(kAlice, random_);
  CryptoState bob_ = new_identity(kBob, random_);
  CryptoState carol_ = new_identity(kCarol, random_);
};

TEST_F(CryptoSnapshots, RoundTripKeepsAccountBundlePinsAndSessionOrder) {
  add_session(alice_, kBob, bob_);
  add_session(alice_, kBob, bob_);
  add_session(alice_, kCarol, carol_);
  EncryptedSnapshot record = record_of(alice_);
  // The pins are added to the record and not to alice_, so they enter the state through the
  // decoder. Their order matters: the byte comparison below holds only if the encoder writes Bob
  // before Carol as well.
  record.peer_pins = {bob_.public_bundle, carol_.public_bundle};
  const Bytes original = bytes_of(record);

  const auto decoded = decode_crypto_snapshot(original, key_);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  EXPECT_EQ(decoded->device_id, kAlice);
  EXPECT_EQ(decoded->public_bundle, alice_.public_bundle);
  EXPECT_EQ(decoded->account.identity_keys()->curve25519, alice_.public_bundle.curve25519);
  ASSERT_EQ(decoded->sessions.at(kBob).size(), 2u);
  ASSERT_EQ(decoded->sessions.at(kCarol).size(), 1u);
  EXPECT_EQ(decoded->peer_pins.at(kBob), bob_.public_bundle);
  EXPECT_EQ(decoded->peer_pins.at(kCarol), carol_.public_bundle);

  // Pickling is deterministic under one key, so a second encoding must reproduce the first
  // byte for byte, sessions in the same order.
  EXPECT_EQ(encode(*decoded), original);
  const EncryptedSnapshot again = record_of(*decoded);
  // Sessions are grouped by peer in the state but form one flat list in the record: two for Bob
  // and one for Carol make three.
  ASSERT_EQ(again.sessions.size(), 3u);
  EXPECT_EQ(again.sessions[0].pickle, record.sessions[0].pickle);
  EXPECT_EQ(again.sessions[1].pickle, record.sessions[1].pickle);
  // If the first two pickles were equal, a decoder that swapped them would still pass the two
  // comparisons above.
  EXPECT_NE(again.sessions[0].pickle, again.sessions[1].pickle);
}

// The key could appear as base64 text or as raw bytes, so the snapshot is searched for both forms.
TEST_F(CryptoSnapshots, TheSnapshotDoesNotCarryThePickleKey) {
  const std::string text = as_text(encode(alice_));
  EXPECT_EQ(text.find(base64_encode(key_.bytes(), Base64::std_unpadded)), std::string::npos);
  EXPECT_EQ(text.find(as_text(key_.bytes())), std::string::npos);
}

TEST_F(CryptoSnapshots, LaterSessionEntriesOfAPeerAreItsNewest) {
  add_session(alice_, kBob, bob_);
  add_session(alice_, kBob, bob_);
  EncryptedSnapshot record = record_of(alice_);
  // Both entries belong to Bob, so the swap reverses his sessions. Decoding and encoding again
  // must keep the reversed order, which shows that position in the list decides and that nothing
  // sorts the sessions on the way.
  std::swap(record.sessions[0], record.sessions[1]);
  const auto decoded = decode_crypto_snapshot(bytes_of(record), key_).value();
  EXPECT_EQ(record_of(decoded).sessions, record.sessions);
}

// One way to spoil a valid record. The change is a plain function pointer, so its lambda cannot
// capture; whatever it needs from a second identity comes in through `other`. The name becomes
// part of the test name, so it must be unique and made of letters, digits and underscores.
struct RefusalCase {
  const char* name;
  void (*change)(EncryptedSnapshot& record, const CryptoState& other);
  std::string_view outcome;  // the outermost error text
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class CryptoSnapshotRefusals : public CryptoSnapshots,
                               public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CryptoSnapshotRefusals, FailWithTheirOwnText) {
  const auto& c = GetParam();
  // The session gives the broken_session_pickle case an entry at sessions[0] to damage.
  add_session(alice_, kBob, bob_);
  EncryptedSnapshot record = record_of(alice_);
  c.change(record, bob_);
  const auto decoded = decode_crypto_snapshot(bytes_of(record), key_);
  ASSERT_FALSE(decoded.has_value());
  const Error& error = decoded.error();
  // Only the outermost phrase is compared, so a case fixes which check refused the record and
  // leaves the wording of the inner cause open.
  EXPECT_EQ(error.outermost_phrase(), c.outcome)
      << error.to_string();
}

INSTANTIATE_TEST_SUITE_P(
    Records, CryptoSnapshotRefusals,
    ::testing::Values(
        // The version is refused before any key material is touched.
        RefusalCase{"version_two",
                    [](EncryptedSnapshot& r, const CryptoState&) {
                      r.version = 2;
                      // The pickle is spoiled too, so the outcome also shows the order of the
                      // checks: had the account been opened first, the error would be the one
                      // about decrypting it.
                      r.account_pickle = "not a pickle";
                    },
                    "unsupported crypto snapshot version"},
        RefusalCase{"bundle_of_another_device",
                    [](EncryptedSnapshot& r, const CryptoState&) { r.device_id = kCarol; },
                    "device key bundle binding mismatch"},
        RefusalCase{"broken_bundle_signature",
                    [](EncryptedSnapshot& r, const CryptoState& other) {
                      // Bob's signature is well formed but was made over his own bundle, so it can
                      // be decoded and fails only at verification.
                      r.public_bundle.signature = other.public_bundle.signature;
                    },
                    "device key bundle signature verification failed"},
        RefusalCase{"broken_account_pickle",
                    [](EncryptedSnapshot& r, const CryptoState&) { r.account_pickle.pop_back(); },
                    "decrypt Olm account"},
        RefusalCase{"broken_session_pickle",
                    [](EncryptedSnapshot& r, const CryptoState&) { r.sessions[0].pickle[10] ^= 1; },
                    "decrypt Olm session"},
        RefusalCase{"invalid_pin",
                    [](EncryptedSnapshot& r, const CryptoState& other) {
                      r.peer_pins = {other.public_bundle};
                      // The device id lies inside the signed bundle, so changing it breaks the
                      // signature. The bundle_of_another_device case changes the id in the record
                      // around an intact bundle and gets the binding error instead.
                      r.peer_pins[0].device_id = kCarol;
                    },
                    "device key bundle signature verification failed"},
        RefusalCase{"duplicate_pin",
                    [](EncryptedSnapshot& r, const CryptoState& other) {
                      // The two pins are identical and each is valid alone, yet they are refused
                      // and not merged.
                      r.peer_pins = {other.public_bundle, other.public_bundle};
                    },
                    "duplicate peer key pin"}),
    [](const auto& info) { return std::string(info.param.name); });

// The lengths on either side of 32 are tried, so both a minimum-only and a maximum-only check
// would be caught. The error names the length it found.
TEST(CryptoPickleKey, HoldsExactlyThirtyTwoBytes) {
  const Bytes bytes(32, 0x07);
  EXPECT_TRUE(std::ranges::equal(PickleKey::from_bytes(bytes).value().bytes(), bytes));
  EXPECT_EQ(error_text(PickleKey::from_bytes(Bytes(31, 0x07))),
            "pickle key must be 32 bytes, found 31");
  EXPECT_EQ(error_text(PickleKey::from_bytes(Bytes(33, 0x07))),
            "pickle key must be 32 bytes, found 33");
}

TEST_F(CryptoSnapshots, WrongPickleKeyFailsAtTheAccount) {
  const Bytes snapshot = encode(alice_);
  // The generator has already produced key_, so the next key it gives is a different one.
  EXPECT_EQ(error_text(decode_crypto_snapshot(snapshot, PickleKey::generate(random_))),
            "decrypt Olm account: BAD_ACCOUNT_KEY");
}

TEST_F(CryptoSnapshots, UnreadableBytesFailUnderTheDecodePhrase) {
  for (const std::string text : {"", "{", "[1]", "{\"version\":1}", "null"}) {
    const auto decoded = decode_crypto_snapshot(as_bytes(text), key_);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error().contexts(),
              std::vector<std::string>{"decode encrypted crypto snapshot"})
        << decoded.error().to_string();
    EXPECT_NE(decoded.error().cause().find(" at line 1 column "), std::string::npos);
  }
}

TEST_F(CryptoSnapshots, PublicBundleMustNameTheAccountsOwnKeyTexts) {
  // A validly signed bundle for this device id, but of another account.
  const CryptoState impostor = new_identity(kAlice, random_);
  EncryptedSnapshot record = record_of(alice_);
  // The signature and the device id of this bundle both hold, so what refuses it is the comparison
  // with the keys inside the decrypted account.
  record.public_bundle = impostor.public_bundle;
  EXPECT_EQ(decode_error(record), "crypto snapshot public identity mismatch");

  // The account's own Curve25519 key with "=" padding, validly signed: the bundle verifies,
  // but the texts are compared exactly.
  record = record_of(alice_);
  // The signature covers the key text, so the padding has to be added before the bundle is encoded
  // and signed again with Alice's own key.
  record.public_bundle.curve25519 += "=";
  const std::string signed_bytes = encode_unsigned_key_bundle(record.public_bundle.unsigned_part());
  record.public_bundle.signature =
      encode_signature_text(sign_with_device_identity(alice_, as_bytes(signed_bytes)).value());
  // Shows that the padded bundle passes verification, so the refusal that follows can come only
  // from the comparison of texts.
  ASSERT_TRUE(verify_device_key_bundle(record.public_bundle, kAlice).has_value());
  EXPECT_EQ(decode_error(record), "crypto snapshot public identity mismatch");
}

TEST_F(CryptoSnapshots, LocalIdentityKeysComeFromThePublicBundle) {
  const auto keys = local_identity_keys(alice_);
  ASSERT_TRUE(keys.has_value()) << keys.error().to_string();
  EXPECT_EQ(keys->device_id, kAlice);
  const auto raw = [](const std::string& text) {
    return base64_decode(text, Base64::std_unpadded).value();
  };
  EXPECT_EQ(Bytes(keys->signing_key.begin(), keys->signing_key.end()),
            raw(alice_.public_bundle.ed25519));
  EXPECT_EQ(Bytes(keys->olm_key.begin(), keys->olm_key.end()),
            raw(alice_.public_bundle.curve25519));
  EXPECT_EQ(Bytes(keys->fallback_key.begin(), keys->fallback_key.end()),
            raw(alice_.public_bundle.fallback_key));

  // alice_ is moved from here, so the comparisons with its bundle have to come first. The damage
  // then accumulates: with the fallback key still broken, a broken Curve25519 key is reported
  // instead, and a broken Ed25519 key before both. This fixes the order in which the keys are
  // read.
  CryptoState broken = std::move(alice_);
  broken.public_bundle.fallback_key = "?";
  EXPECT_EQ(local_identity_keys(broken).error().contexts().front(), "invalid local fallback key");
  broken.public_bundle.curve25519 = "?";
  EXPECT_EQ(local_identity_keys(broken).error().contexts().front(),
            "invalid local Curve25519 identity key");
  broken.public_bundle.ed25519 = "?";
  EXPECT_EQ(local_identity_keys(broken).error().contexts().front(),
            "invalid local Ed25519 identity key");
}

TEST_F(CryptoSnapshots, FingerprintIsSymmetricAndHashesTheOrderedSigningKeys) {
  EXPECT_EQ(error_text(pinned_peer_fingerprint(alice_, kBob)), "peer identity is not pinned");
  alice_.peer_pins.emplace(kBob, bob_.public_bundle);
  bob_.peer_pins.emplace(kAlice, alice_.public_bundle);
  EXPECT_EQ(error_text(pinned_peer_fingerprint(alice_, kCarol)), "peer identity is not pinned");

  const std::string from_alice = pinned_peer_fingerprint(alice_, kBob).value();
  // Each side holds its own key and pins the other's, so equal results mean that the order of the
  // two keys does not depend on who asks.
  EXPECT_EQ(pinned_peer_fingerprint(bob_, kAlice).value(), from_alice);

  // SHA-256 of the two Ed25519 texts in byte order, first 12 bytes in six groups of four.
  const auto [low, high] = std::minmax(alice_.public_bundle.ed25519, bob_.public_bundle.ed25519);
  const std::string joined = low + high;
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), as_bytes(joined).data(), joined.size());
  // Twelve bytes give 24 hex digits, five spaces separate the six groups, and the terminator takes
  // one more: 24 + 5 + 1 = 30. The text itself is therefore 29 characters long.
  char expected[30];
  std::snprintf(expected, sizeof expected, "%02x%02x %02x%02x %02x%02x %02x%02x %02x%02x %02x%02x",
                digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6],
                digest[7], digest[8], digest[9], digest[10], digest[11]);
  EXPECT_EQ(from_alice, expected);
  EXPECT_EQ(from_alice.size(), 29u);
}

TEST_F(CryptoSnapshots, DeviceSignatureCoversExactlyTheGivenBytes) {
  const Signature signature = sign_with_device_identity(alice_, as_bytes("transition")).value();
  const Bytes key = base64_decode(alice_.public_bundle.ed25519, Base64::std_unpadded).value();
  // libsodium returns 0 for a valid signature. The length 10 is that of "transition" without a
  // terminator, so the signature covers the letters alone.
  EXPECT_EQ(
      crypto_sign_verify_detached(signature.data(), as_bytes("transition").data(), 10, key.data()),
      0);
  // One byte more, 11 in all, must already make the same signature fail.
  EXPECT_NE(
      crypto_sign_verify_detached(signature.data(), as_bytes("transitions").data(), 11, key.data()),
      0);
}

}  // namespace
}  // namespace zb::crypto::testing
