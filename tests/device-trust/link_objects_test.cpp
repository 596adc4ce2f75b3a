/*
 * Compares the bytes and hashes of the device-linking objects with values assembled by hand, and
 * feeds the decoders inputs that differ from a valid encoding. Expected bytes come from the hand_
 * helpers or are spelled out in the test with be, text and cat, so a layout change in the library
 * cannot slip in on both sides of a comparison. Most inputs start from sample_transcript or
 * sample_bundle, and the two hello builders copy their fields out of that same transcript.
 * Refusals are compared as error codes through refusal, so a decoder that fails for a different
 * reason does not pass.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "link_fixture.hpp"

namespace {

using namespace trust_test;
using namespace zb::device_trust;

TEST(DeviceBundles, LayoutHashAndReader) {
  const DeviceBundle bundle = sample_bundle(keypair(5), 0x10);
  const Bytes encoding = encode_device_bundle(bundle);
  // Encoding and hash are checked separately, so a failure tells whether the layout or the hash
  // framing moved.
  EXPECT_EQ(encoding, hand_bundle(bundle));
  EXPECT_EQ(bundle_hash(bundle), hand_bundle_hash(bundle));
  const auto decoded = decode_device_bundle(encoding);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, bundle);

  // Keys are carried as they are, not checked as points.
  DeviceBundle odd = bundle;
  odd.signing_key = {};
  odd.olm_key.fill(0xff);
  EXPECT_EQ(decode_device_bundle(encode_device_bundle(odd)), odd);
}

TEST(DeviceBundles, ReaderRefusesAnythingButTheExactForm) {
  // The valid bytes come from hand_bundle and not from the encoder, so the refusals below do not
  // depend on the writer. The full form is 114 bytes, and the first two cases sit one byte to
  // either side of it.
  const Bytes good = hand_bundle(sample_bundle(keypair(5), 0x10));
  // The first two bytes are a big-endian version, 00 01 in a valid bundle. One copy becomes 00 02
  // and the other 01 01; a reader that looked at the low byte alone would accept the second.
  Bytes version_2 = good, version_256 = good;
  version_2[1] = 2;
  version_256[0] = 1;
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"113 bytes", Bytes(good.begin(), good.end() - 1)},
      {"115 bytes", cat({good, be(0, 1)})},
      {"empty", Bytes{}},
      {"version 2", version_2},
      {"version 0x0101", version_256},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_EQ(refusal(decode_device_bundle(bytes)), DeviceTrustError::InvalidCanonicalObject) << name;
  }
}

TEST(LinkTranscripts, LayoutAndHash) {
  const LinkTranscript t = sample_transcript();
  EXPECT_EQ(encode_link_transcript(t), hand_transcript(t));
  EXPECT_EQ(link_transcript_hash(t), hand_transcript_hash(t));
}

TEST(LinkTranscripts, EveryFieldChangesTheHash) {
  using Change = std::function<void(LinkTranscript&)>;
  // Flips one bit of an id or digest, or adds one to a number, at positions spread over the
  // arrays. A field left out of the hash would let two devices agree on a digest while disagreeing
  // about that field.
  const std::vector<std::pair<const char*, Change>> changes = {
      {"account_id", [](LinkTranscript& t) { t.account_id.bytes[15] ^= 1; }},
      {"link_id", [](LinkTranscript& t) { t.link_id.bytes[0] ^= 1; }},
      {"capability_hash", [](LinkTranscript& t) { t.capability_hash[3] ^= 1; }},
      {"issuer_device_id", [](LinkTranscript& t) { t.issuer_device_id.bytes[7] ^= 1; }},
      {"issuer_bundle_hash", [](LinkTranscript& t) { t.issuer_bundle_hash[31] ^= 1; }},
      {"target_device_id", [](LinkTranscript& t) { t.target_device_id.bytes[2] ^= 1; }},
      {"target_bundle_hash", [](LinkTranscript& t) { t.target_bundle_hash[9] ^= 1; }},
      {"handshake_hash", [](LinkTranscript& t) { t.handshake_hash[0] ^= 1; }},
      {"sequence", [](LinkTranscript& t) { t.sequence += 1; }},
      {"head_hash", [](LinkTranscript& t) { t.head_hash[12] ^= 1; }},
      {"revocation_epoch", [](LinkTranscript& t) { t.revocation_epoch += 1; }},
      {"origin_hash", [](LinkTranscript& t) { t.origin_hash[30] ^= 1; }},
      {"expires_at_ms", [](LinkTranscript& t) { t.expires_at_ms += 1; }},
  };
  const Digest32 base = link_transcript_hash(sample_transcript());
  for (const auto& [field, change] : changes) {
    // Starting again from the sample keeps the changes from adding up, so a failure points at the
    // one field named in the message.
    LinkTranscript t = sample_transcript();
    change(t);
    EXPECT_NE(link_transcript_hash(t), base) << field;
    // The inequality above would also hold if a field were hashed in the wrong place or width; the
    // comparison with the hand-built hash rules that out.
    EXPECT_EQ(link_transcript_hash(t), hand_transcript_hash(t)) << field;
  }
}

TEST(NoisePrologues, Layout) {
  const NoisePrologue prologue{uuid_filled(0x11), filled<32>(0x21), filled<32>(0x91)};
  const Bytes encoding = encode_noise_prologue(prologue);
  // Reads as 00 14 for the label length 20, the twenty label bytes, then version 00 01, which
  // makes 2 + 20 + 2 = 24 bytes. The literal does not go through be or text, so it checks those
  // helpers too.
  EXPECT_EQ(to_hex({encoding.data(), 24}), "00144d445450312f6e6f6973652d70726f6c6f6775650001");
  // The three values after the header carry no length fields because their sizes are fixed: 24 +
  // 16 + 32 + 32 gives 104 bytes.
  EXPECT_EQ(encoding, cat({be(20, 2), text("MDTP1/noise-prologue"), be(1, 2), prologue.link_id.bytes,
                           prologue.capability_hash, prologue.origin_hash}));
}

IssuerHello sample_issuer_hello() {
  // The braces below fill the struct by position, so their order must follow its declaration;
  // swapping two fields of the same type would still compile. The capability hash, the handshake
  // hash and the target's id and bundle hash are left out of this message.
  const LinkTranscript t = sample_transcript();
  return {t.account_id, t.link_id,         t.issuer_device_id, t.issuer_bundle_hash, t.sequence,
          t.head_hash,  t.revocation_epoch, t.origin_hash,      t.expires_at_ms};
}

TargetHello sample_target_hello() {
  // Link id and origin hash have the same values as in the issuer's hello, because both builders
  // start from the same transcript. The device id and bundle hash are the target's own.
  const LinkTranscript t = sample_transcript();
  return {t.link_id, t.target_device_id, t.target_bundle_hash, t.origin_hash};
}

TEST(Hellos, LayoutsAndReaders) {
  const IssuerHello issuer = sample_issuer_hello();
  const Bytes issuer_bytes = encode_issuer_hello(issuer);
  // A one-byte kind comes before the two-byte version, so the version sits at offsets 1 and 2. The
  // sizes add up to 3 + 48 for the ids, 96 for the digests and 24 for the numbers, 171 bytes in
  // all.
  EXPECT_EQ(issuer_bytes,
            cat({be(1, 1), be(1, 2), issuer.account_id.bytes, issuer.link_id.bytes,
                 issuer.issuer_device_id.bytes, issuer.issuer_bundle_hash, be(issuer.sequence, 8),
                 issuer.head_hash, be(issuer.revocation_epoch, 8), issuer.origin_hash,
                 be(issuer.expires_at_ms, 8)}));
  EXPECT_EQ(decode_issuer_hello(issuer_bytes), issuer);

  const TargetHello target = sample_target_hello();
  const Bytes target_bytes = encode_target_hello(target);
  // Same opening with kind 2, then two ids and two digests: 3 + 32 + 64 = 99 bytes.
  EXPECT_EQ(target_bytes, cat({be(2, 1), be(1, 2), target.link_id.bytes, target.target_device_id.bytes,
                               target.target_bundle_hash, target.origin_hash}));
  EXPECT_EQ(decode_target_hello(target_bytes), target);
}

TEST(Hellos, ReadersRefuseWrongSizeKindOrVersion) {
  // The encoder may supply the valid bytes here because the previous test compares its layout with
  // a hand-built one.
  const Bytes issuer = encode_issuer_hello(sample_issuer_hello());
  const Bytes target = encode_target_hello(sample_target_hello());
  // Takes the bytes by value, so the valid encoding stays unchanged for the following cases.
  auto changed = [](Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
  };
  // Both version bytes are tried: offset 2 set to 2 gives version 2, and offset 1 set to 1 gives
  // 0x0101. The target hello at the end is wrong in size as well as in kind.
  const std::vector<std::pair<const char*, Bytes>> issuer_cases = {
      {"170 bytes", Bytes(issuer.begin(), issuer.end() - 1)},
      {"172 bytes", cat({issuer, be(0, 1)})},
      {"kind 2", changed(issuer, 0, 2)},
      {"kind 0", changed(issuer, 0, 0)},
      {"version 2", changed(issuer, 2, 2)},
      {"version high byte", changed(issuer, 1, 1)},
      {"a target hello", target},
  };
  for (const auto& [name, bytes] : issuer_cases) {
    EXPECT_EQ(refusal(decode_issuer_hello(bytes)),
              DeviceTrustError::InvalidCanonicalObject)
        << name;
  }
  // Kind 1 is valid for the other hello but must be refused here, so a message cannot be read as
  // the opposite role.
  const std::vector<std::pair<const char*, Bytes>> target_cases = {
      {"98 bytes", Bytes(target.begin(), target.end() - 1)},
      {"100 bytes", cat({target, be(0, 1)})},
      {"kind 1", changed(target, 0, 1)},
      {"version 0", changed(target, 2, 0)},
      {"an issuer hello", issuer},
  };
  for (const auto& [name, bytes] : target_cases) {
    EXPECT_EQ(refusal(decode_target_hello(bytes)),
              DeviceTrustError::InvalidCanonicalObject)
        << name;
  }
}

TEST(LinkDigests, OriginAndCapabilityHashes) {
  const std::string origin = "https://chat.example.org";
  // The label has a two-byte length and the origin a four-byte one, here 12 and 24.
  EXPECT_EQ(origin_hash(origin),
            sha256(cat({be(12, 2), text("MDTP1/origin"), be(origin.size(), 4), text(origin)})));
  // Upper case or a trailing slash would give a second spelling of the same origin and so a
  // different hash. Such text is refused, not normalized.
  EXPECT_EQ(refusal(origin_hash("https://Chat.example.org")), DeviceTrustError::NonCanonicalOrigin);
  EXPECT_EQ(refusal(origin_hash("https://chat.example.org/")), DeviceTrustError::NonCanonicalOrigin);

  const zb::Uuid account = uuid_filled(0x01), link = uuid_filled(0x11);
  const auto capability = filled<32>(0xc0);
  // All three parts have a fixed size, yet the general framing still writes their lengths 16, 16
  // and 32 in front of them.
  EXPECT_EQ(capability_hash(account, link, capability),
            sha256(cat({be(21, 2), text("MDTP1/capability-hash"), be(16, 4), account.bytes, be(16, 4),
                        link.bytes, be(32, 4), capability})));
}

TEST(LinkDigests, ProofOfPossessionAndApproval) {
  // The target's key makes the proof; the issuer's key stands for a bundle that the proof does not
  // belong to.
  const Keypair target = keypair(40), issuer = keypair(41);
  const DeviceBundle bundle = sample_bundle(target, 0x51);
  const Digest32 transcript = hand_transcript_hash(sample_transcript());
  const Digest32 bundle_digest = hand_bundle_hash(bundle);

  const Digest32 pop = target_pop_hash(transcript, bundle_digest);
  EXPECT_EQ(pop, sha256(cat({be(16, 2), text("MDTP1/target-pop"), be(32, 4), transcript, be(32, 4),
                             bundle_digest})));
  // Both parts are 32 bytes long, so their length fields are equal and the order of the parts is
  // what separates the two digests.
  EXPECT_NE(pop, target_pop_hash(bundle_digest, transcript));

  const Signature64 proof = sign(target, pop);
  EXPECT_TRUE(verify_target_pop(transcript, bundle_digest, proof, bundle));
  // A well-formed signature by the right key, but over the digest with its parts swapped. The
  // verifier must rebuild the digest in the fixed order and refuse it.
  const Signature64 swapped = sign(target, target_pop_hash(bundle_digest, transcript));
  EXPECT_EQ(refusal(verify_target_pop(transcript, bundle_digest, swapped, bundle)),
            DeviceTrustError::InvalidTransitionSignature);
  // Proof and digests stay the same while the bundle carries another signing key, which shows that
  // the key is taken from the bundle passed in.
  const DeviceBundle other_key = sample_bundle(issuer, 0x51);
  EXPECT_EQ(refusal(verify_target_pop(transcript, bundle_digest, proof, other_key)),
            DeviceTrustError::InvalidTransitionSignature);
  // The proof may arrive with any length. 63 bytes must end in the ordinary signature error and
  // not in a read past the end.
  EXPECT_EQ(refusal(verify_target_pop(transcript, bundle_digest, Bytes(proof.begin(), proof.end() - 1), bundle)),
            DeviceTrustError::InvalidTransitionSignature);

  const Digest32 head = filled<32>(0x81);
  // The target's 64-byte proof is itself one of the parts, so an approval is tied to that exact
  // signature as well as to the transcript and the head hash.
  EXPECT_EQ(issuer_approval_hash(transcript, proof, head),
            sha256(cat({be(21, 2), text("MDTP1/issuer-approval"), be(32, 4), transcript, be(64, 4), proof,
                        be(32, 4), head})));
}

}  // namespace
