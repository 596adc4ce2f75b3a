/*
 * Builds signed device trust chains for tests and recomputes their hashes from plain SHA-256, so
 * that expected values do not come from the verifier under test. ChainBuilder takes the next
 * transition's link fields from successor, fills in the devices, applies the caller's edit, and
 * then signs and stores the result in append. Each new link reads the last stored one, so the
 * order of calls is the order of the chain.
 */
#include "chain_builder.hpp"

#include <sodium.h>

#include <initializer_list>

namespace chain_test {

namespace {

const int sodium_ready = sodium_init();

// Writes the lowest `width` bytes, highest first: 21 in two bytes becomes 00 15. Higher bits are
// dropped.
void append_be(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The length prefixes keep part boundaries in the digest, so "ab","c" and "a","bc" hash
// differently. A fingerprint hashes 98 bytes: 2 + 24 for the label, then 4 + 32 for each key.
Bytes32 framed_sha256(std::string_view label,
                      std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::vector<std::uint8_t> input;
  append_be(input, label.size(), 2);
  input.insert(input.end(), label.begin(), label.end());
  for (const auto part : parts) {
    append_be(input, part.size(), 4);
    input.insert(input.end(), part.begin(), part.end());
  }
  Bytes32 digest{};
  crypto_hash_sha256(digest.data(), input.data(), input.size());
  return digest;
}

}  // namespace

Uuid uuid_filled(std::uint8_t byte) {
  Uuid id;
  id.bytes.fill(byte);
  return id;
}

Bytes32 bytes_filled(std::uint8_t byte) {
  Bytes32 bytes{};
  bytes.fill(byte);
  return bytes;
}

// Deterministic, so keys are the same in every run: device 1 has id bytes 01, seed bytes 02 and
// Olm key bytes 81. The sums wrap at 256.
TestDevice test_device(std::uint8_t n) {
  (void)sodium_ready;
  TestDevice device;
  device.id = uuid_filled(n);
  const Bytes32 seed = bytes_filled(static_cast<std::uint8_t>(n + 1));
  crypto_sign_seed_keypair(device.signing_key.data(), device.secret_key.data(), seed.data());
  device.olm_key = bytes_filled(static_cast<std::uint8_t>(0x80 + n));
  return device;
}

TestDevice same_identity(const TestDevice& device, std::uint8_t new_id) {
  TestDevice copy = device;
  copy.id = uuid_filled(new_id);
  return copy;
}

std::array<std::uint8_t, 64> sign_with(const TestDevice& signer,
                                       std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 64> signature{};
  // The length output may be null because an Ed25519 signature is always 64 bytes.
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                       signer.secret_key.data());
  return signature;
}

// The signature is part of the hash, so changing it alone also breaks the link to the next
// transition.
Bytes32 hand_transition_hash(const SignedTransition& signed_transition) {
  const auto encoded = zb::device_trust::encode_trust_transition(signed_transition.transition);
  return framed_sha256("MDTP1/transition-hash", {encoded, signed_transition.signature});
}

Bytes32 hand_fingerprint(const TestDevice& device) {
  return framed_sha256("MDTP1/device-fingerprint", {device.signing_key, device.olm_key});
}

// The chain must not be empty, as its last element is read unchecked.
zb::crypto::TrustCheckpoint hand_checkpoint(std::span<const SignedTransition> chain) {
  const TrustTransition& head = chain.back().transition;
  return {head.account_id, head.sequence, hand_transition_hash(chain.back()),
          head.revocation_epoch};
}

// Leaves the actor, subject, reason and binding for the caller to fill in. The issue time grows by
// 1 ms per stored transition.
TrustTransition ChainBuilder::successor(TransitionAction action) const {
  TrustTransition t;
  t.action = action;
  t.account_id = account_;
  t.key_version = 1;
  t.issued_at_ms = 1'750'000'000'000 + chain_.size();
  t.idempotency_key = uuid_filled(next_idempotency_);
  if (chain_.empty()) {
    t.sequence = 1;
    return t;
  }
  const TrustTransition& head = chain_.back().transition;
  t.account_id = head.account_id;
  t.sequence = head.sequence + 1;
  t.parent_hash = hand_transition_hash(chain_.back());
  // Only a revocation raises the epoch: genesis, admit, revoke, admit gives 0, 0, 1, 1.
  t.revocation_epoch = head.revocation_epoch + (action == TransitionAction::Revoke ? 1 : 0);
  return t;
}

// The link fields are reset so that even a genesis added to a non-empty chain looks like a first
// transition. The device is both actor and subject and signs for itself.
ChainBuilder& ChainBuilder::genesis(const TestDevice& device, const Edit& edit) {
  TrustTransition t = successor(TransitionAction::Genesis);
  t.sequence = 1;
  t.parent_hash = {};
  t.revocation_epoch = 0;
  t.actor_device_id = t.subject_device_id = device.id;
  t.actor_signing_key = t.subject_signing_key = device.signing_key;
  t.subject_olm_key = device.olm_key;
  if (edit) edit(t);
  return append(t, device);
}

ChainBuilder& ChainBuilder::admit(const TestDevice& actor, const TestDevice& subject,
                                  const Edit& edit) {
  TrustTransition t = successor(TransitionAction::Admit);
  t.actor_device_id = actor.id;
  t.actor_signing_key = actor.signing_key;
  t.subject_device_id = subject.id;
  t.subject_signing_key = subject.signing_key;
  t.subject_olm_key = subject.olm_key;
  t.admit_binding = bytes_filled(0xAB);
  // The edit runs before signing, so an edited transition still carries a valid signature by
  // `actor` over its changed content.
  if (edit) edit(t);
  return append(t, actor);
}

ChainBuilder& ChainBuilder::revoke(const TestDevice& actor, const TestDevice& subject,
                                   std::uint8_t reason, const Edit& edit) {
  TrustTransition t = successor(TransitionAction::Revoke);
  t.actor_device_id = actor.id;
  t.actor_signing_key = actor.signing_key;
  t.subject_device_id = subject.id;
  t.subject_signing_key = subject.signing_key;
  t.subject_olm_key = subject.olm_key;
  t.reason = reason;
  if (edit) edit(t);
  return append(t, actor);
}

// Checks no chain rules, which lets tests build chains that a verifier must refuse. The
// idempotency byte advances here and would repeat after 256 appends.
ChainBuilder& ChainBuilder::append(const TrustTransition& transition, const TestDevice& signer) {
  const auto encoded = zb::device_trust::encode_trust_transition(transition);
  chain_.push_back({transition, sign_with(signer, encoded)});
  ++next_idempotency_;
  return *this;
}

ChainBuilder& ChainBuilder::corrupt_last_signature() {
  // XOR toggles the bit, so a second call restores the signature.
  chain_.back().signature[5] ^= 0x01;
  return *this;
}

// `length` must not exceed the chain's size.
std::vector<SignedTransition> ChainBuilder::prefix(std::size_t length) const {
  return {chain_.begin(), chain_.begin() + static_cast<std::ptrdiff_t>(length)};
}

}  // namespace chain_test
