/*
 * Provides a genesis and two transitions that can follow it, together with an encoder, a hash and
 * a signer to build expected values from. ChainSample derives one transition from another: admit
 * starts as a copy of genesis and revoke as a copy of admit, so a change to genesis reaches all
 * three. The parent hash in both followers covers the signed genesis.
 */
#pragma once

// Sample transitions of one account and their encodings and hashes built by hand from the
// offset table, independently of the library's writer.

#include "trust_test_support.hpp"
#include "zb/device_trust/transition.hpp"

namespace trust_test {

using zb::device_trust::SignedTransition;
using zb::device_trust::TransitionAction;
using zb::device_trust::TrustTransition;

inline Bytes hand_encoding(const TrustTransition& t) {
  // The filler 0xee makes an offset that no put covers show up as a mismatch, where zero could
  // pass for a real value.
  Bytes out(279, 0xee);
  put(out, 0, be(16, 2));
  put(out, 2, text("MDTP1/transition"));
  put(out, 18, text("MDTP"));
  put(out, 22, be(1, 2));
  // The action byte at 24 is followed by a reserved zero at 25, so the ids start at offset 26.
  put(out, 24, be(static_cast<std::uint8_t>(t.action), 1));
  put(out, 25, be(0, 1));
  put(out, 26, t.account_id.bytes);
  put(out, 42, be(t.sequence, 8));
  put(out, 50, t.parent_hash);
  put(out, 82, be(t.revocation_epoch, 8));
  put(out, 90, t.actor_device_id.bytes);
  put(out, 106, t.actor_signing_key);
  put(out, 138, t.subject_device_id.bytes);
  put(out, 154, t.subject_signing_key);
  put(out, 186, t.subject_olm_key);
  put(out, 218, be(t.key_version, 4));
  put(out, 222, t.admit_binding);
  put(out, 254, t.idempotency_key.bytes);
  put(out, 270, be(t.issued_at_ms, 8));
  put(out, 278, be(t.reason, 1));
  return out;
}

// mdtp_hash("MDTP1/transition-hash", encoding, signature), with the framing written out.
inline Digest32 hand_transition_hash(const SignedTransition& s) {
  // The signature is a part of its own, so the hash a child stores as its parent fixes the
  // parent's signature too.
  return sha256(cat({be(21, 2), text("MDTP1/transition-hash"), be(279, 4), hand_encoding(s.transition),
                     be(64, 4), s.signature}));
}

inline SignedTransition signed_by(const Keypair& signer, const TrustTransition& t) {
  // The signature covers the whole 279-byte encoding. The signer is not compared with the actor,
  // which lets tests sign with the wrong key on purpose.
  return {t, sign(signer, hand_encoding(t))};
}

struct ChainSample {
  Keypair first_device = keypair(10);
  Keypair second_device = keypair(20);
  zb::Uuid account = uuid_filled(0x10);
  zb::Uuid first_id = uuid_filled(0x30);
  zb::Uuid second_id = uuid_filled(0x40);

  TrustTransition genesis() const {
    TrustTransition t;
    t.action = TransitionAction::Genesis;
    t.account_id = account;
    t.sequence = 1;
    t.revocation_epoch = 0;
    t.actor_device_id = first_id;
    t.actor_signing_key = first_device.public_key;
    // In a genesis the device acts on itself, so actor and subject share both id and signing key.
    t.subject_device_id = first_id;
    t.subject_signing_key = first_device.public_key;
    t.subject_olm_key = filled<32>(0x50);
    t.key_version = 1;
    t.idempotency_key = uuid_filled(0x70);
    t.issued_at_ms = 1'700'000'000'000;
    t.reason = 0;
    return t;
  }
  SignedTransition signed_genesis() const { return signed_by(first_device, genesis()); }

  // The first device admits the second one right after the genesis.
  TrustTransition admit() const {
    // The actor, epoch 0, key version 1 and reason 0 carry over from the genesis.
    TrustTransition t = genesis();
    t.action = TransitionAction::Admit;
    t.sequence = 2;
    t.parent_hash = hand_transition_hash(signed_genesis());
    t.subject_device_id = second_id;
    t.subject_signing_key = second_device.public_key;
    t.subject_olm_key = filled<32>(0x90);
    t.admit_binding = filled<32>(0xa0);
    t.idempotency_key = uuid_filled(0xb0);
    t.issued_at_ms += 60'000;
    return t;
  }

  // The first device revokes the second one right after the genesis.
  TrustTransition revoke() const {
    // Sequence 2 and the genesis parent are kept from admit, so the two are alternatives at the
    // same place and not consecutive steps.
    TrustTransition t = admit();
    t.action = TransitionAction::Revoke;
    // A revocation raises the epoch by one over its parent, here from 0 to 1, and carries no admit
    // binding.
    t.revocation_epoch = 1;
    t.admit_binding = {};
    t.reason = 1;
    return t;
  }
};

}  // namespace trust_test
