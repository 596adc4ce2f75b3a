/*
 * Turns the records exchanged while linking a device into fixed-layout byte strings, reads some of
 * them back, and computes the digests built on them. Encoders fill a buffer of constant size in
 * one set field order; decoders check size and leading tags, then read in that same order. The
 * digests go through mdtp_hash with a different label for each purpose, so a digest made for one
 * step does not pass for another. The transcript hash feeds both target_pop_hash and
 * issuer_approval_hash, which also covers the target's signature.
 */
#include "zb/device_trust/link_objects.hpp"

#include "byte_codec.hpp"
#include "zb/device_trust/ed25519.hpp"
#include "zb/device_trust/mdtp_hash.hpp"
#include "zb/device_trust/origin.hpp"

namespace zb::device_trust {
namespace {

// Written by every encoder below and compared for equality by the decoders, so a new value makes
// them refuse older objects and changes each digest taken over an encoding.
constexpr std::uint16_t kVersion = 1;
// The first byte of a hello, which keeps one kind from being decoded as the other.
constexpr std::uint8_t kIssuerHelloKind = 1;
constexpr std::uint8_t kTargetHelloKind = 2;

}  // namespace

// The field order is the format: decode_device_bundle reads in this order and bundle_hash covers
// these bytes. The fields take 2 + 16 + 3 * 32 = 114 bytes.
Bytes encode_device_bundle(const DeviceBundle& bundle) {
  Bytes out(kDeviceBundleSize);
  detail::ByteWriter(out)
      .u16(kVersion)
      .uuid(bundle.device_id)
      .bytes(bundle.signing_key)
      .bytes(bundle.olm_key)
      .bytes(bundle.fallback_key);
  return out;
}

TrustResult<DeviceBundle> decode_device_bundle(ByteView bytes) {
  // An exact match refuses trailing bytes as well as truncated input.
  if (bytes.size() != kDeviceBundleSize) return refuse(DeviceTrustError::InvalidCanonicalObject);
  detail::ByteReader reader(bytes);
  if (reader.u16() != kVersion) return refuse(DeviceTrustError::InvalidCanonicalObject);
  DeviceBundle bundle;
  bundle.device_id = reader.uuid();
  bundle.signing_key = reader.array<32>();
  bundle.olm_key = reader.array<32>();
  bundle.fallback_key = reader.array<32>();
  // One check after the last read covers all the reads above, so a bundle filled by a failed read
  // is not returned.
  if (!reader.ok()) return refuse(DeviceTrustError::InvalidCanonicalObject);
  return bundle;
}

Digest32 bundle_hash(const DeviceBundle& bundle) {
  return mdtp_hash(labels::bundle, {encode_device_bundle(bundle)});
}

// The result is input to link_transcript_hash, so a change in any field, the expiry time included,
// changes that digest and the SAS words derived with it as salt.
Bytes encode_link_transcript(const LinkTranscript& t) {
  Bytes out(kLinkTranscriptSize);
  detail::ByteWriter(out)
      .u16(kVersion)
      .uuid(t.account_id)
      .uuid(t.link_id)
      .bytes(t.capability_hash)
      .uuid(t.issuer_device_id)
      .bytes(t.issuer_bundle_hash)
      .uuid(t.target_device_id)
      .bytes(t.target_bundle_hash)
      .bytes(t.handshake_hash)
      .u64(t.sequence)
      .bytes(t.head_hash)
      .u64(t.revocation_epoch)
      .bytes(t.origin_hash)
      .u64(t.expires_at_ms);
  return out;
}

Digest32 link_transcript_hash(const LinkTranscript& transcript) {
  return mdtp_hash(labels::link_transcript, {encode_link_transcript(transcript)});
}

// Unlike the hellos, this opens with a label behind its own u16 length, so the end of the label is
// explicit. The cast keeps only 16 bits, so the label must stay below 65,536 bytes.
Bytes encode_noise_prologue(const NoisePrologue& prologue) {
  Bytes out(kNoisePrologueSize);
  detail::ByteWriter(out)
      .u16(static_cast<std::uint16_t>(labels::noise_prologue.size()))
      .text(labels::noise_prologue)
      .u16(kVersion)
      .uuid(prologue.link_id)
      .bytes(prologue.capability_hash)
      .bytes(prologue.origin_hash);
  return out;
}

// The layout takes 1 + 2 + 3 * 16 + 3 * 32 + 3 * 8 = 171 bytes; a new field needs the size
// constant, this chain and decode_issuer_hello changed together.
Bytes encode_issuer_hello(const IssuerHello& hello) {
  Bytes out(kIssuerHelloSize);
  detail::ByteWriter(out)
      .u8(kIssuerHelloKind)
      .u16(kVersion)
      .uuid(hello.account_id)
      .uuid(hello.link_id)
      .uuid(hello.issuer_device_id)
      .bytes(hello.issuer_bundle_hash)
      .u64(hello.sequence)
      .bytes(hello.head_hash)
      .u64(hello.revocation_epoch)
      .bytes(hello.origin_hash)
      .u64(hello.expires_at_ms);
  return out;
}

Bytes encode_target_hello(const TargetHello& hello) {
  Bytes out(kTargetHelloSize);
  detail::ByteWriter(out)
      .u8(kTargetHelloKind)
      .u16(kVersion)
      .uuid(hello.link_id)
      .uuid(hello.target_device_id)
      .bytes(hello.target_bundle_hash)
      .bytes(hello.origin_hash);
  return out;
}

TrustResult<IssuerHello> decode_issuer_hello(ByteView bytes) {
  if (bytes.size() != kIssuerHelloSize) return refuse(DeviceTrustError::InvalidCanonicalObject);
  detail::ByteReader reader(bytes);
  // Evaluation runs left to right, so the kind byte is consumed before the version, matching the
  // order written.
  if (reader.u8() != kIssuerHelloKind || reader.u16() != kVersion) {
    return refuse(DeviceTrustError::InvalidCanonicalObject);
  }
  IssuerHello hello;
  hello.account_id = reader.uuid();
  hello.link_id = reader.uuid();
  hello.issuer_device_id = reader.uuid();
  hello.issuer_bundle_hash = reader.array<32>();
  hello.sequence = reader.u64();
  hello.head_hash = reader.array<32>();
  hello.revocation_epoch = reader.u64();
  hello.origin_hash = reader.array<32>();
  hello.expires_at_ms = reader.u64();
  if (!reader.ok()) return refuse(DeviceTrustError::InvalidCanonicalObject);
  return hello;
}

TrustResult<TargetHello> decode_target_hello(ByteView bytes) {
  if (bytes.size() != kTargetHelloSize) return refuse(DeviceTrustError::InvalidCanonicalObject);
  detail::ByteReader reader(bytes);
  if (reader.u8() != kTargetHelloKind || reader.u16() != kVersion) {
    return refuse(DeviceTrustError::InvalidCanonicalObject);
  }
  TargetHello hello;
  hello.link_id = reader.uuid();
  hello.target_device_id = reader.uuid();
  hello.target_bundle_hash = reader.array<32>();
  hello.origin_hash = reader.array<32>();
  if (!reader.ok()) return refuse(DeviceTrustError::InvalidCanonicalObject);
  return hello;
}

TrustResult<Digest32> origin_hash(std::string_view origin) {
  if (auto canonical = check_canonical_origin(origin); !canonical) {
    return std::unexpected(canonical.error());
  }
  return mdtp_hash(labels::origin, {text_bytes(origin)});
}

// Mixing in both ids gives the same capability a different digest under another account or link.
Digest32 capability_hash(const Uuid& account_id, const Uuid& link_id,
                         std::span<const std::uint8_t, 32> capability) {
  return mdtp_hash(labels::capability_hash, {account_id.bytes, link_id.bytes, capability});
}

Digest32 target_pop_hash(const Digest32& transcript_hash, const Digest32& target_bundle_hash) {
  return mdtp_hash(labels::target_pop, {transcript_hash, target_bundle_hash});
}

// Rebuilds the digest with target_pop_hash and checks the signature over those 32 bytes, so signer
// and verifier must agree on both hashes.
TrustStatus verify_target_pop(const Digest32& transcript_hash, const Digest32& target_bundle_hash,
                              ByteView signature, const DeviceBundle& target_bundle) {
  const Digest32 message = target_pop_hash(transcript_hash, target_bundle_hash);
  return verify_ed25519(target_bundle.signing_key, message, signature);
}

// Covering the target's signature itself ties the approval to that one signature, not just to the
// transcript.
Digest32 issuer_approval_hash(const Digest32& transcript_hash, const Signature64& target_pop,
                              const Digest32& head_hash) {
  return mdtp_hash(labels::issuer_approval, {transcript_hash, target_pop, head_hash});
}

}  // namespace zb::device_trust
