/*
 * Reads and extends the trust_transitions table, which holds one row for each transition of an
 * account. The signed bytes and signature are what a chain is rebuilt from; the hash and
 * revocation epoch are stored beside them so that chain_head can answer without decoding.
 * append_transition goes through verify_next_transition, which loads the whole chain and checks
 * the new link, before it writes anything. It then makes several writes without a transaction of
 * its own, so the caller must hold one and roll it back on an error.
 */
#include "trust_chains.hpp"

#include <algorithm>
#include <limits>

#include "accounts.hpp"
#include "zb/multi_device/binary_fields.hpp"
#include "zb/multi_device/trust_chain.hpp"

namespace zb::devserver {
namespace {

namespace dt = device_trust;

// Expects signed_bytes in column 0 and signature in column 1, the order load_chain selects them
// in.
Result<dt::SignedTransition> read_transition(const Statement& row) {
  const Bytes encoded = row.blob(0);
  const Bytes signature = row.blob(1);
  auto transition = dt::decode_trust_transition(encoded);
  // The length is checked before the copy below, which writes into a fixed-size array and would
  // run past its end with a longer blob.
  if (!transition || signature.size() != dt::Signature64().size()) {
    return fail("a stored trust transition does not read");
  }
  dt::SignedTransition signed_transition{*transition, {}};
  std::copy(signature.begin(), signature.end(), signed_transition.signature.begin());
  return signed_transition;
}

// Whether `next` claims the place right after the stored head: one that does not was built on
// a head that has moved on (or never was), which is a conflict rather than a bad transition.
bool follows_head(const std::vector<dt::SignedTransition>& chain, const dt::TrustTransition& next) {
  if (chain.empty()) return true;  // the chain rules judge a first transition
  // With a head at sequence 7, only a transition numbered 8 that carries the head's hash follows.
  // The hash catches a transition with the right number that was built on a different 7.
  return next.sequence == chain.back().transition.sequence + 1 &&
         next.parent_hash == dt::transition_hash(chain.back());
}

}  // namespace

Result<std::optional<crypto::TrustCheckpoint>> chain_head(Database& db, const Uuid& account_id) {
  auto statement = db.query(
      "SELECT sequence, transition_hash, revocation_epoch FROM trust_transitions "
      "WHERE account_id = ?1 ORDER BY sequence DESC LIMIT 1;",
      account_id.to_string());
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // No row means that the account has no chain yet, which is a valid answer and not an error.
  if (!*row) return std::nullopt;
  const Bytes hash = statement->blob(1);
  crypto::TrustCheckpoint head{account_id,
                               static_cast<std::uint64_t>(statement->integer(0)),
                               {},
                               static_cast<std::uint64_t>(statement->integer(2))};
  // A hash of another length would overrun or only partly fill head_hash, so it is reported as bad
  // stored data.
  if (hash.size() != head.head_hash.size()) return fail("a stored transition hash does not read");
  std::copy(hash.begin(), hash.end(), head.head_hash.begin());
  return head;
}

// An `after_sequence` of 0 gives the whole chain. Values beyond the signed range are clamped to
// its maximum and match nothing; a plain cast would turn 2^64-1 into -1, which matches every row.
Result<std::vector<wire::TrustTransitionWire>> transitions_after(Database& db,
                                                                 const Uuid& account_id,
                                                                 std::uint64_t after_sequence) {
  // Sequences start at 1 and stay far below the signed 64-bit limit that SQLite stores.
  auto statement = db.query(
      "SELECT signed_bytes, signature FROM trust_transitions "
      "WHERE account_id = ?1 AND sequence > ?2 ORDER BY sequence;",
      account_id.to_string(),
      static_cast<std::int64_t>(
          std::min<std::uint64_t>(after_sequence, std::numeric_limits<std::int64_t>::max())));
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<wire::TrustTransitionWire> transitions;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return transitions;
    // The stored bytes go out without being decoded and encoded again, so the client checks the
    // signature over exactly what was stored.
    transitions.push_back({base64_encode(statement->blob(0), Base64::url_unpadded),
                           base64_encode(statement->blob(1), Base64::url_unpadded)});
  }
}

// An account without a chain gives an empty vector. One row that does not read fails the whole
// load, so callers do not get a chain with a gap.
Result<std::vector<dt::SignedTransition>> load_chain(Database& db, const Uuid& account_id) {
  auto statement = db.query(
      "SELECT signed_bytes, signature FROM trust_transitions WHERE account_id = ?1 "
      "ORDER BY sequence;",
      account_id.to_string());
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<dt::SignedTransition> chain;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return chain;
    auto transition = read_transition(*statement);
    if (!transition) return std::unexpected(std::move(transition.error()));
    chain.push_back(std::move(*transition));
  }
}

Checked<crypto::VerifiedRoster> verify_next_transition(Database& db, const Uuid& account_id,
                                                       const dt::SignedTransition& next) {
  // Comes first because the chain is loaded for `account_id`; a transition of another account
  // would be compared with the wrong head.
  if (next.transition.account_id != account_id) {
    return refuse(400, "the transition belongs to another account");
  }
  auto chain = load_chain(db, account_id);
  if (!chain) return internal_failure(chain.error());
  // Has to run before the chain rules: a client that built on an outdated head then gets 409 and
  // can tell this from the 400 for an invalid transition.
  if (!follows_head(*chain, next.transition)) {
    return refuse(409, "the transition does not follow the account's trust chain head");
  }
  // Extends only the copy in memory. The rules then run over the whole chain from its first stored
  // transition, so the work grows with the chain's length.
  chain->push_back(next);
  auto roster = multi_device::verify_trust_chain(*chain, std::nullopt);
  if (!roster) return refuse(400, "the trust chain does not verify: " + roster.error().to_string());
  return std::move(*roster);
}

Checked<crypto::TrustCheckpoint> append_transition(Database& db, const Uuid& account_id,
                                                   const dt::SignedTransition& next) {
  auto roster = verify_next_transition(db, account_id, next);
  // A refusal keeps its own status, 409 or 400, and nothing has been written at this point.
  if (!roster) return std::unexpected(std::move(roster.error()));

  const Bytes encoded = dt::encode_trust_transition(next.transition);
  const dt::Digest32 hash = dt::transition_hash(next);
  if (auto stored = db.execute(
          "INSERT INTO trust_transitions (account_id, sequence, signed_bytes, signature, "
          "transition_hash, revocation_epoch) VALUES (?1, ?2, ?3, ?4, ?5, ?6);",
          account_id.to_string(), static_cast<std::int64_t>(next.transition.sequence),
          Blob{encoded}, Blob{next.signature}, Blob{hash},
          static_cast<std::int64_t>(next.transition.revocation_epoch));
      !stored) {
    return internal_failure(stored.error());
  }
  // Goes over all devices of the roster, not just those that `next` touches, so each device row is
  // brought in line with the verified chain.
  for (const auto& [device_id, device] : roster->devices) {
    auto row = find_device(db, device_id);
    if (!row) return internal_failure(row.error());
    // The transition's row is already inserted here, so this refusal relies on the caller's
    // rollback to take it out again, along with devices updated in earlier rounds.
    if (!*row || (*row)->account_id != account_id) {
      return refuse(400, "the trust chain names a device that is not the account's");
    }
    if (auto set = set_device_identity(db, device_id, device.state, Blob{device.signing_key},
                                       Blob{device.olm_key});
        !set) {
      return internal_failure(set.error());
    }
  }
  return roster->checkpoint;
}

// The hash is sent as unpadded base64url text; 32 bytes make 43 characters.
wire::TrustSummary trust_summary(const crypto::TrustCheckpoint& head) {
  return {head.sequence, base64_encode(head.head_hash, Base64::url_unpadded),
          head.revocation_epoch};
}

// Checks form only: lengths, encoding and whether the transition decodes. The signature is not
// verified here; that is left to verify_next_transition.
Checked<device_trust::SignedTransition> decode_signed_transition(std::string_view body,
                                                                 std::string_view signature) {
  namespace dt = device_trust;
  auto encoded = multi_device::decode_base64url_exact(body, dt::kTrustTransitionSize);
  if (!encoded) return refuse(400, "`transition_body`: " + encoded.error().to_string());
  // 64 is the size of the signature array filled below, so the exact length keeps that copy within
  // bounds. Unpadded, it takes 86 characters.
  auto signature_bytes = multi_device::decode_base64url_exact(signature, 64);
  if (!signature_bytes) {
    return refuse(400, "`transition_signature`: " + signature_bytes.error().to_string());
  }
  auto transition = dt::decode_trust_transition(*encoded);
  if (!transition) {
    return refuse(400, "`transition_body`: " + dt::to_error(transition.error()).to_string());
  }
  dt::SignedTransition signed_transition{*transition, {}};
  std::copy(signature_bytes->begin(), signature_bytes->end(),
            signed_transition.signature.begin());
  return signed_transition;
}

}  // namespace zb::devserver
