/*
 * Checks verify_ed25519 from both sides: it must accept signatures that libsodium and the
 * published vectors agree on, and refuse altered, badly sized or loosely encoded input with
 * InvalidTransitionSignature. The first tests start from a good signature and change one part. The
 * StrictEd25519 fixture instead computes R and s itself with libsodium's scalar and point calls,
 * so that the verification equation still holds and the broken strictness rule is the reason left
 * for a refusal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trust_test_support.hpp"
#include "zb/device_trust/ed25519.hpp"

namespace {

using namespace trust_test;
using zb::device_trust::DeviceTrustError;
using zb::device_trust::verify_ed25519;

using Scalar = std::array<std::uint8_t, 32>;

// The hex must decode to at most 32 bytes, since the copy does not check the size of the key.
// Shorter input leaves the remaining bytes zero.
Key32 key_from_hex(std::string_view hex) {
  Key32 key{};
  const Bytes bytes = from_hex(hex);
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// RFC 8032 section 7.1, tests 1 and 2.
struct RfcVector {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};
const std::vector<RfcVector> kRfcVectors = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(VerifyEd25519, AcceptsTheRfcVectorsAndNothingNearThem) {
  for (const auto& v : kRfcVectors) {
    const Key32 key = key_from_hex(v.public_key);
    const Bytes message = from_hex(v.message);
    const Bytes signature = from_hex(v.signature);
    // The vector itself, re-derived with the raw primitives.
    const Bytes seed = from_hex(v.seed);
    Key32 derived_key;
    std::array<std::uint8_t, 64> secret_key;
    crypto_sign_seed_keypair(derived_key.data(), secret_key.data(), seed.data());
    Signature64 derived_signature;
    crypto_sign_detached(derived_signature.data(), nullptr, message.data(), message.size(),
                         secret_key.data());
    // Seed, key and signature must agree with each other, so that a typo in the table can be told
    // apart from a verifier failure.
    EXPECT_EQ(derived_key, key);
    EXPECT_EQ(Bytes(derived_signature.begin(), derived_signature.end()), signature);

    EXPECT_TRUE(verify_ed25519(key, message, signature)) << v.public_key;

    Bytes other_message = message;
    // A trailing zero byte must count: the empty message becomes 00, and 72 becomes 7200.
    other_message.push_back(0x00);
    EXPECT_EQ(refusal(verify_ed25519(key, other_message, signature)),
              DeviceTrustError::InvalidTransitionSignature);
    // Offset 0 lies in R and offset 40 in s, which fills bytes 32 to 63. The top bytes of s in the
    // two vectors are 0x0b and 0x00, below the 0x10 of the group order, so the flipped s stays in
    // range and only the equation is broken.
    for (const std::size_t at : {std::size_t{0}, std::size_t{40}}) {
      Bytes bad = signature;
      bad[at] ^= 0x01;
      EXPECT_EQ(refusal(verify_ed25519(key, message, bad)), DeviceTrustError::InvalidTransitionSignature);
    }
  }
}

TEST(VerifyEd25519, RefusesUnderAnyOtherKeyAndForMalformedInputs) {
  const Keypair signer = keypair(1), other = keypair(2);
  const Bytes message = text("a transition");
  const Signature64 signature = sign(signer, message);
  // Fatal, because the refusals below prove something only if this signature is good under its own
  // key.
  ASSERT_TRUE(verify_ed25519(signer.public_key, message, signature));

  const Bytes short_signature(signature.begin(), signature.end() - 1);
  Bytes long_signature(signature.begin(), signature.end());
  long_signature.push_back(0);
  struct Case {
    const char* name;
    Key32 key;
    Bytes signature;
  };
  const Bytes good(signature.begin(), signature.end());
  // Keys are little-endian, so 02 followed by zeros is y = 2. The field prime 2^255 - 19 starts
  // with byte 0xed, so the key starting with 0xf0 encodes the prime plus 3, a second spelling of y
  // = 3.
  const std::vector<Case> cases = {
      {"another key", other.public_key, good},
      {"a key that is no curve point", key_from_hex("02" + std::string(62, '0')), good},
      {"a key encoded with y above the field prime",
       key_from_hex("f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), good},
      {"a 63-byte signature", signer.public_key, short_signature},
      {"a 65-byte signature", signer.public_key, long_signature},
      {"an empty signature", signer.public_key, Bytes{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(verify_ed25519(c.key, message, c.signature)),
              DeviceTrustError::InvalidTransitionSignature)
        << c.name;
  }
}

// Signatures built by hand so that the group equation [s]B = R + [h]A holds, but a strictness
// rule is broken: a key or an R of small order, or an s not reduced below the group order.
class StrictEd25519 : public ::testing::Test {
 protected:
  // Fills 64 bytes with a run starting at seed * 31 modulo 256 and reduces it, which gives a
  // repeatable scalar below the group order. For seed 7 the run starts at 217 and wraps to 0 at
  // index 39.
  static Scalar scalar(std::uint8_t seed) {
    std::array<std::uint8_t, 64> wide{};
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<std::uint8_t>(seed * 31 + i);
    Scalar out;
    crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
    return out;
  }
  // Clamping would change bits of s, and the point would no longer match the scalar used in the
  // equation. The check is EXPECT because a fatal ASSERT cannot be used in a function that returns
  // a value.
  static Key32 base_times(const Scalar& s) {
    Key32 point;
    EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(point.data(), s.data()), 0);
    return point;
  }
  // h = SHA-512(R || A || M) mod the group order.
  static Scalar challenge(const Key32& r, const Key32& a, ByteView message) {
    // Ed25519 fixes the order R, A, M; with another order h differs and the hand-built equations
    // stop holding.
    const Bytes input = cat({r, a, message});
    std::array<std::uint8_t, 64> wide;
    crypto_hash_sha512(wide.data(), input.data(), input.size());
    Scalar out;
    crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
    return out;
  }
  static Bytes signature(const Key32& r, const Scalar& s) { return cat({r, s}); }

  const Bytes message = text("strict rules");
  // Must stay declared before public_key, which is computed from it, as members are initialised in
  // declaration order.
  const Scalar secret = scalar(7);
  const Key32 public_key = base_times(secret);
  // Encodings of small-order points: the identity (y = 1), y = 0 (order 4), y = -1 (order 2).
  const std::vector<Key32> small_order = {
      key_from_hex("01" + std::string(62, '0')),
      key_from_hex(std::string(64, '0')),
      key_from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
  };
};

// Control case: [s]B = [r]B + [h·a]B = R + [h]A. While it passes, a refusal in the sibling tests
// is not explained by a mistake in the shared helpers.
TEST_F(StrictEd25519, HandBuiltSignatureVerifies) {
  // s = r + h·a: the construction the other cases bend.
  const Scalar r = scalar(9);
  const Key32 big_r = base_times(r);
  const Scalar h = challenge(big_r, public_key, message);
  Scalar ha, s;
  crypto_core_ed25519_scalar_mul(ha.data(), h.data(), secret.data());
  crypto_core_ed25519_scalar_add(s.data(), r.data(), ha.data());
  EXPECT_TRUE(verify_ed25519(public_key, message, signature(big_r, s)));
}

TEST_F(StrictEd25519, RefusesASmallOrderKey) {
  // With A of order dividing 8 and R = [r]B, s = r satisfies the equation whenever h is a
  // multiple of 8; search r until it is.
  for (const Key32& key : small_order) {
    bool found = false;
    // The bound of 255 lets the 8-bit counter end the loop instead of wrapping to 0. About one
    // seed in eight should fit.
    for (std::uint8_t seed = 0; seed < 255 && !found; ++seed) {
      const Scalar r = scalar(seed);
      const Key32 big_r = base_times(r);
      // Scalars are little-endian, so the low three bits of byte 0 are h modulo 8. When they are
      // zero, [h]A is the identity for each listed key and the equation shrinks to [r]B = R.
      if ((challenge(big_r, key, message)[0] & 7) != 0) continue;
      found = true;
      EXPECT_EQ(refusal(verify_ed25519(key, message, signature(big_r, r))),
                DeviceTrustError::InvalidTransitionSignature);
    }
    // Without a hit the loop has verified nothing, and the test would otherwise pass in silence.
    EXPECT_TRUE(found);
  }
}

TEST_F(StrictEd25519, RefusesASmallOrderR) {
  // With R the identity, s = h·a satisfies the equation.
  const Key32& identity = small_order[0];
  // The identity is [0]B, so r is 0 and drops out of s = r + h·a.
  const Scalar h = challenge(identity, public_key, message);
  Scalar s;
  crypto_core_ed25519_scalar_mul(s.data(), h.data(), secret.data());
  EXPECT_EQ(refusal(verify_ed25519(public_key, message, signature(identity, s))),
            DeviceTrustError::InvalidTransitionSignature);
}

TEST_F(StrictEd25519, RefusesAnSAboveTheGroupOrder) {
  const Keypair signer = keypair(3);
  const Signature64 good = sign(signer, message);
  ASSERT_TRUE(verify_ed25519(signer.public_key, message, good));
  // s + L: the same point [s]B, but not the canonical scalar.
  const Bytes order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Bytes bent(good.begin(), good.end());
  unsigned carry = 0;
  // Adds L from the least significant byte up. A sum such as 0x20 + 0xed = 0x10d stores 0x0d and
  // carries 1.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = bent[32 + i] + order[i] + carry;
    bent[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // s is below L and L is below 2^253, so the sum stays under 2^254 and fits in 32 bytes. A carry
  // left over would mean that bent does not hold s + L.
  ASSERT_EQ(carry, 0u);
  EXPECT_EQ(refusal(verify_ed25519(signer.public_key, message, bent)),
            DeviceTrustError::InvalidTransitionSignature);
}

}  // namespace
