/*
 * Builds sample device bundles and link transcripts and, separately from the library's encoders,
 * the bytes and SHA-256 hashes expected for them. The hash helpers put a length-prefixed label
 * before a length-prefixed body, so a layout change must also be carried into the lengths they
 * spell out.
 */
#pragma once

// Sample link objects with their layouts written out by hand from the offset tables.

#include "trust_test_support.hpp"
#include "zb/device_trust/link_objects.hpp"

namespace trust_test {

using zb::device_trust::DeviceBundle;
using zb::device_trust::IssuerHello;
using zb::device_trust::LinkTranscript;
using zb::device_trust::NoisePrologue;
using zb::device_trust::TargetHello;

// The offsets keep the fill values apart: fill 0x10 gives 0x30 and 0x50 for the last two members.
inline DeviceBundle sample_bundle(const Keypair& device, std::uint8_t fill) {
  return {uuid_filled(fill), device.public_key, filled<32>(static_cast<std::uint8_t>(fill + 0x20)),
          filled<32>(static_cast<std::uint8_t>(fill + 0x40))};
}

inline Bytes hand_bundle(const DeviceBundle& b) {
  return cat({be(1, 2), b.device_id.bytes, b.signing_key, b.olm_key, b.fallback_key});
}

inline Digest32 hand_bundle_hash(const DeviceBundle& b) {
  // 12 is the length of the label and 114 that of the bundle, 2 + 16 + 3 * 32.
  return sha256(cat({be(12, 2), text("MDTP1/bundle"), be(114, 4), hand_bundle(b)}));
}

inline LinkTranscript sample_transcript() {
  LinkTranscript t;
  t.account_id = uuid_filled(0x01);
  t.link_id = uuid_filled(0x11);
  t.capability_hash = filled<32>(0x21);
  t.issuer_device_id = uuid_filled(0x31);
  t.issuer_bundle_hash = filled<32>(0x41);
  t.target_device_id = uuid_filled(0x51);
  t.target_bundle_hash = filled<32>(0x61);
  t.handshake_hash = filled<32>(0x71);
  // Eight different bytes, so a wrong byte order shows.
  t.sequence = 0x0102030405060708;
  t.head_hash = filled<32>(0x81);
  t.revocation_epoch = 3;
  t.origin_hash = filled<32>(0x91);
  t.expires_at_ms = 1'700'000'600'000;
  return t;
}

inline Bytes hand_transcript(const LinkTranscript& t) {
  // The fields run without gaps up to 274 + 8 = 282, so a byte that no put reaches stays 0xee.
  Bytes out(282, 0xee);
  put(out, 0, be(1, 2));
  put(out, 2, t.account_id.bytes);
  put(out, 18, t.link_id.bytes);
  put(out, 34, t.capability_hash);
  put(out, 66, t.issuer_device_id.bytes);
  put(out, 82, t.issuer_bundle_hash);
  put(out, 114, t.target_device_id.bytes);
  put(out, 130, t.target_bundle_hash);
  put(out, 162, t.handshake_hash);
  put(out, 194, be(t.sequence, 8));
  put(out, 202, t.head_hash);
  put(out, 234, be(t.revocation_epoch, 8));
  put(out, 242, t.origin_hash);
  put(out, 274, be(t.expires_at_ms, 8));
  return out;
}

inline Digest32 hand_transcript_hash(const LinkTranscript& t) {
  return sha256(cat({be(21, 2), text("MDTP1/link-transcript"), be(282, 4), hand_transcript(t)}));
}

}  // namespace trust_test
