/*
 * Converts trust data between its in-memory form and its SQLite columns. The checkpoint functions
 * send each unsigned number through to_stored or from_stored, so a value that a signed column
 * can't hold becomes an error instead of changing sign. The roster reader accepts a snapshot only
 * after comparing both its checkpoint and a freshly computed commitment. Errors go back to the
 * caller as results.
 */
#include "trust_columns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>

#include "zb/multi_device/roster_snapshot.hpp"
#include "zb/multi_device/trust_chain.hpp"
#include "zb/store/local_store.hpp"

namespace zb::store::detail {

using crypto::TrustCheckpoint;
using sqlite::Statement;

Result<std::int64_t> to_stored(std::uint64_t value) {
  // SQLite integers are signed 64-bit, so 9223372036854775807 is the largest value that fits. One
  // more would turn negative in the cast, and from_stored would then refuse it.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(fmt::format("integer {} out of range for the database", value));
  }
  return static_cast<std::int64_t>(value);
}

Result<std::uint64_t> from_stored(const Statement& row, int column) {
  auto value = row.integer(column);
  if (!value) return std::unexpected(value.error());
  if (*value < 0) return fail(fmt::format("negative stored integer {} in column {}", *value, column));
  return static_cast<std::uint64_t>(*value);
}

Result<TrustCheckpoint> read_checkpoint(const Statement& row, int first) {
  TrustCheckpoint checkpoint;
  auto account = row.uuid(first);
  if (!account) return std::unexpected(account.error());
  auto sequence = from_stored(row, first + 1);
  if (!sequence) return std::unexpected(sequence.error());
  auto head = row.blob(first + 2);
  if (!head) return std::unexpected(head.error());
  // The destination is a fixed-size array, so the length must match before the copy below; a
  // longer blob would write past its end.
  if (head->size() != checkpoint.head_hash.size()) return fail("invalid stored trust head length");
  auto epoch = from_stored(row, first + 3);
  if (!epoch) return std::unexpected(epoch.error());
  checkpoint.account_id = *account;
  checkpoint.sequence = *sequence;
  std::ranges::copy(*head, checkpoint.head_hash.begin());
  checkpoint.revocation_epoch = *epoch;
  return checkpoint;
}

Status bind_checkpoint(Statement& statement, int first, const TrustCheckpoint& checkpoint) {
  // Both numbers are converted before the first bind, so an out-of-range value leaves the
  // statement's parameters untouched.
  auto sequence = to_stored(checkpoint.sequence);
  if (!sequence) return std::unexpected(sequence.error());
  auto epoch = to_stored(checkpoint.revocation_epoch);
  if (!epoch) return std::unexpected(epoch.error());
  if (auto s = statement.bind(first, checkpoint.account_id); !s) return s;
  if (auto s = statement.bind(first + 1, *sequence); !s) return s;
  if (auto s = statement.bind(first + 2, std::span<const std::uint8_t>(checkpoint.head_hash)); !s) {
    return s;
  }
  return statement.bind(first + 3, *epoch);
}

Result<crypto::VerifiedRoster> read_committed_roster(std::string_view json,
                                                     std::span<const std::uint8_t> commitment,
                                                     const TrustCheckpoint& checkpoint) {
  if (commitment.size() != crypto::Bytes32{}.size()) {
    return fail("invalid roster snapshot commitment length");
  }
  auto roster = context_decode_error(crypto::read_verified_roster_json(json),
                                     "decode verified roster snapshot");
  if (!roster) return std::unexpected(roster.error());
  const std::string mismatch = "verified roster snapshot does not match pinned checkpoint commitment";
  if (!multi_device::trust_checkpoint_eq(roster->checkpoint, checkpoint)) return fail(mismatch);
  // The commitment is computed from the decoded roster, not from the JSON text, so the comparison
  // covers what the caller will actually receive.
  auto recomputed = multi_device::encode_verified_roster_snapshot(*roster);
  if (!recomputed) return std::unexpected(recomputed.error());
  if (!std::ranges::equal(recomputed->commitment, commitment)) return fail(mismatch);
  return roster;
}

Result<bool> changed_a_row(Statement& update) {
  auto changed = update.step();
  if (!changed) return std::unexpected(changed.error());
  if (*changed) {
    // The first step stops at the returned row. The second one carries the statement on, so that
    // an error raised after that row is reported too.
    if (auto rest = update.step(); !rest) return std::unexpected(rest.error());
  }
  return *changed;
}

}  // namespace zb::store::detail
