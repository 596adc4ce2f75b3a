// Generation, signed bytes and verification of device key bundles, and the 114-byte bundle
// of delivery rosters.

#include "zb/crypto/key_bundle.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "crypto_test_support.hpp"
#include "zb/base/base64.hpp"
#include "zb/wire/wire.hpp"

namespace zb::crypto::testing {
namespace {

// Creates two identities from a seeded random source and checks which alterations to a signed
// bundle are refused, and with which error. alice_ owns the signing key and the bundle under test;
// bob_ supplies well-formed foreign keys. A case alters a copy of the bundle, may pass it through
// resigned() so that the signature fits again, and compares the verdict. The delivery test needs
// no identity and decodes a binary layout from patterned bytes.
class CryptoKeyBundles : public ::testing::Test {
 protected:
  // The bundle with its signature replaced by the state's signature over its own unsigned form.
  DeviceKeyBundle resigned(DeviceKeyBundle bundle) {
    // Signs with the key of alice_ even when the bundle names another device or Ed25519 key, so
    // re-signing repairs the signature but no other fault.
    const std::string signed_bytes = encode_unsigned_key_bundle(bundle.unsigned_part());
    bundle.signature =
        encode_signature_text(sign_with_device_identity(alice_, as_bytes(signed_bytes)).value());
    return bundle;
  }

  // Must stay first: members are initialised in declaration order, and both identities draw their
  // keys from it.
  SeededRandom random_{0xb0b};
  CryptoState alice_ = new_identity(kAlice, random_);
  CryptoState bob_ = new_identity(kBob, random_);
};

TEST_F(CryptoKeyBundles, GeneratedBundleNamesTheAccountKeysAndIsSignedOverItsCompactJson) {
  const DeviceKeyBundle& bundle = alice_.public_bundle;
  EXPECT_EQ(bundle.version, 1);
  EXPECT_EQ(bundle.device_id, kAlice);
  EXPECT_EQ(bundle.curve25519, alice_.account.identity_keys()->curve25519);
  EXPECT_EQ(bundle.ed25519, alice_.account.identity_keys()->ed25519);
  // 32 bytes are 256 bits and take 43 base64 characters of 6 bits; 64 bytes take 86. Neither count
  // includes padding.
  EXPECT_EQ(bundle.fallback_key.size(), 43u);
  EXPECT_EQ(bundle.signature.size(), 86u);
  EXPECT_TRUE(alice_.sessions.empty());
  EXPECT_TRUE(alice_.peer_pins.empty());
  // The fallback key was marked as published.
  EXPECT_EQ(alice_.account.unpublished_fallback_key().value(), std::nullopt);

  // The signed bytes, assembled by hand, verify with the Ed25519 key under libsodium.
  const std::string signed_bytes =
      R"({"version":1,"device_id":"0a11ce00-0000-4000-8000-000000000001","curve25519":")" +
      bundle.curve25519 + R"(","ed25519":")" + bundle.ed25519 + R"(","fallback_key":")" +
      bundle.fallback_key + R"("})";
  // A change in member order, names or spacing would void signatures already made, so the whole
  // text is pinned.
  EXPECT_EQ(encode_unsigned_key_bundle(bundle.unsigned_part()), signed_bytes);
  const Bytes key = base64_decode(bundle.ed25519, Base64::std_unpadded).value();
  const Bytes signature = base64_decode(bundle.signature, Base64::std_unpadded).value();
  // libsodium returns 0 for a good signature and -1 for a bad one.
  EXPECT_EQ(crypto_sign_verify_detached(signature.data(), as_bytes(signed_bytes).data(),
                                        signed_bytes.size(), key.data()),
            0);
  EXPECT_TRUE(verify_device_key_bundle(bundle, kAlice).has_value());

  // The upload form is the whole bundle as compact JSON.
  EXPECT_EQ(encode_public_key_bundle(alice_), signed_bytes.substr(0, signed_bytes.size() - 1) +
                                                  R"(,"signature":")" + bundle.signature + R"("})");
}

TEST_F(CryptoKeyBundles, TwoIdentitiesHaveDifferentKeys) {
  // Same device id as alice_, so the keys can differ only because random_ has moved on.
  const CryptoState other = new_identity(kAlice, random_);
  EXPECT_NE(other.public_bundle.curve25519, alice_.public_bundle.curve25519);
  EXPECT_NE(other.public_bundle.ed25519, alice_.public_bundle.ed25519);
  EXPECT_NE(other.public_bundle.fallback_key, alice_.public_bundle.fallback_key);
}

struct BundleCase {
  const char* name;
  // Changes the bundle; `other` is the bundle of another identity.
  void (*change)(DeviceKeyBundle& bundle, const DeviceKeyBundle& other);
  // Re-signing rules out the signature as the cause of a refusal. It must stay false where the
  // signature itself is altered, as the altered one would be overwritten.
  bool resign;          // sign the changed bundle again with the identity key
  const char* outcome;  // the error text, or "" for success
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const BundleCase& c, std::ostream* os) {
  *os << c.name;
}

class CryptoBundleVerification : public CryptoKeyBundles,
                                 public ::testing::WithParamInterface<BundleCase> {};

TEST_P(CryptoBundleVerification, RunsItsChecksInOrder) {
  const auto& c = GetParam();
  DeviceKeyBundle bundle = alice_.public_bundle;
  c.change(bundle, bob_.public_bundle);
  // Comes after the change, as the new signature must cover the altered fields. The expected
  // device below stays kAlice, so a bundle naming kBob is refused even with a good signature.
  if (c.resign) bundle = resigned(bundle);
  const auto verified = verify_device_key_bundle(bundle, kAlice);
  if (std::string_view(c.outcome).empty()) {
    // The streamed error() is evaluated only if the expectation fails, when there is an error to
    // read.
    EXPECT_TRUE(verified.has_value()) << verified.error().to_string();
  } else {
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().outermost_phrase(), c.outcome)
        << verified.error().to_string();
  }
}

// A key text cut to 42 characters is too short for 32 bytes, and a signature cut to 84 holds 84 *
// 6 / 8 = 63. Key texts are signed as written: a '=' on curve25519 decodes to the same key but
// changes the signed bytes, so it passes only after re-signing. The signature is not part of the
// signed bytes, so padding it needs no new one.
INSTANTIATE_TEST_SUITE_P(
    Bundles, CryptoBundleVerification,
    ::testing::Values(
        BundleCase{"unchanged", [](DeviceKeyBundle&, const DeviceKeyBundle&) {}, false, ""},
        BundleCase{"other_device",
                   [](DeviceKeyBundle& b, const DeviceKeyBundle&) { b.device_id = kBob; }, true,
                   "device key bundle binding mismatch"},
        // The version is checked before any key text: a broken key does not change the outcome.
        BundleCase{
            "version_two",
            [](DeviceKeyBundle& b, const DeviceKeyBundle&) { b.version = 2, b.curve25519 = "x"; },
            true, "device key bundle binding mismatch"},
        BundleCase{"short_curve25519",
                   [](DeviceKeyBundle& b, const DeviceKeyBundle&) { b.curve25519.pop_back(); },
                   true, "invalid Curve25519 identity key"},
        BundleCase{"short_fallback_key",
                   [](DeviceKeyBundle& b, const DeviceKeyBundle&) { b.fallback_key.pop_back(); },
                   true, "invalid Curve25519 fallback key"},
        BundleCase{"short_ed25519",
                   [](DeviceKeyBundle& b, const DeviceKeyBundle&) { b.ed25519.pop_back(); }, true,
                   "invalid Ed25519 identity key"},
        BundleCase{"short_signature",
                   [](DeviceKeyBundle& b, const DeviceKeyBundle&) { b.signature.resize(84); },
                   false, "invalid bundle signature"},
        BundleCase{"padded_curve25519_signed_unpadded",
                   [](DeviceKeyBundle& b, const DeviceKeyBundle&) { b.curve25519 += "="; }, false,
                   "device key bundle signature verification failed"},
        BundleCase{"padded_curve25519_signed_padded",
                   [](DeviceKeyBundle& b, const DeviceKeyBundle&) { b.curve25519 += "="; }, true,
                   ""},
        BundleCase{"padded_signature",
                   [](DeviceKeyBundle& b, const DeviceKeyBundle&) { b.signature += "=="; }, false,
                   ""},
        // Any one signed key text taken from another identity breaks the signature.
        BundleCase{
            "other_curve25519",
            [](DeviceKeyBundle& b, const DeviceKeyBundle& o) { b.curve25519 = o.curve25519; },
            false, "device key bundle signature verification failed"},
        BundleCase{
            "other_fallback_key",
            [](DeviceKeyBundle& b, const DeviceKeyBundle& o) { b.fallback_key = o.fallback_key; },
            false, "device key bundle signature verification failed"},
        BundleCase{"other_ed25519",
                   [](DeviceKeyBundle& b, const DeviceKeyBundle& o) { b.ed25519 = o.ed25519; },
                   false, "device key bundle signature verification failed"},
        BundleCase{"other_signature",
                   [](DeviceKeyBundle& b, const DeviceKeyBundle& o) { b.signature = o.signature; },
                   false, "device key bundle signature verification failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CryptoKeyBundles, UpperCaseDeviceIdStillVerifiesBecauseTheIdIsRewritten) {
  // The id arrives in upper case; the reader turns it into the same UUID, and the signed
  // bytes are rebuilt from its lower-case form.
  std::string json = encode_public_key_bundle(alice_);
  const std::string lower = kAlice.to_string();
  std::string upper = lower;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  json.replace(json.find(lower), lower.size(), upper);
  const auto read = wire::read<DeviceKeyBundle>(json);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(verify_device_key_bundle(*read, kAlice).has_value());
}

TEST_F(CryptoKeyBundles, SignatureOverOtherJsonSpacingDoesNotVerify) {
  DeviceKeyBundle bundle = alice_.public_bundle;
  // Same members and values as the compact form, so only the added spaces can cause the refusal.
  const std::string spaced = R"({"version": 1, "device_id": ")" + kAlice.to_string() +
                             R"(", "curve25519": ")" + bundle.curve25519 + R"(", "ed25519": ")" +
                             bundle.ed25519 + R"(", "fallback_key": ")" + bundle.fallback_key +
                             R"("})";
  // Correct for the spaced text, but the verifier rebuilds the compact form from the fields and
  // checks against that.
  bundle.signature =
      encode_signature_text(sign_with_device_identity(alice_, as_bytes(spaced)).value());
  EXPECT_EQ(error_text(verify_device_key_bundle(bundle, kAlice)),
            "device key bundle signature verification failed");
  // Another valid signature by the same key, over other bytes, fails the same way.
  bundle.signature =
      encode_signature_text(sign_with_device_identity(alice_, as_bytes("x")).value());
  EXPECT_EQ(error_text(verify_device_key_bundle(bundle, kAlice)),
            "device key bundle signature verification failed");
}

// Fills the buffer with i * 7 modulo 256, so index 37 gives 259 - 256 = 3. No patterned value
// repeats within 256 positions, which exposes a field read from a wrong offset. size must be at
// least 2 for the two leading bytes.
Bytes delivery_bundle(std::uint8_t first, std::uint8_t second, std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  bytes[0] = first;
  bytes[1] = second;
  return bytes;
}

TEST(CryptoDeliveryKeyBundle, ReadsOnlyTheCanonicalVersionOneForm) {
  const Bytes bytes = delivery_bundle(0x00, 0x01, 114);
  const auto bundle = decode_delivery_key_bundle(bytes);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().to_string();
  // The slices follow a layout of 2 + 16 + 3 * 32 = 114 bytes. std::equal takes its length from
  // the first range, so each target must be at least as long.
  EXPECT_TRUE(std::equal(bytes.begin() + 2, bytes.begin() + 18, bundle->device_id.bytes.begin()));
  EXPECT_TRUE(std::equal(bytes.begin() + 18, bytes.begin() + 50, bundle->signing_key.begin()));
  EXPECT_TRUE(std::equal(bytes.begin() + 50, bytes.begin() + 82, bundle->olm_key.begin()));
  EXPECT_TRUE(std::equal(bytes.begin() + 82, bytes.end(), bundle->fallback_key.begin()));

  // One byte short, one too many, either leading byte wrong, and empty input all give the same
  // error.
  for (const Bytes& refused :
       {delivery_bundle(0x00, 0x01, 113), delivery_bundle(0x00, 0x01, 115),
        delivery_bundle(0x00, 0x02, 114), delivery_bundle(0x01, 0x01, 114), Bytes{}}) {
    EXPECT_EQ(error_text(decode_delivery_key_bundle(refused)),
              "delivery key bundle is not canonical MDTP v1");
  }
}

}  // namespace
}  // namespace zb::crypto::testing
