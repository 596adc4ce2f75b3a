#pragma once

// The column forms that the account's own trust storage and the peer account pins share: a
// checkpoint in four columns, and a roster snapshot read back only while its commitment and
// its checkpoint still hold.

#include <cstdint>
#include <span>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/crypto/roster/verified_roster.hpp"
#include "zb/store/sqlite.hpp"

namespace zb::store::detail {

Result<std::int64_t> to_stored(std::uint64_t value);
Result<std::uint64_t> from_stored(const sqlite::Statement& row, int column);

// The four checkpoint columns (account, sequence, head hash, epoch) from `first` on.
Result<crypto::TrustCheckpoint> read_checkpoint(const sqlite::Statement& row, int first = 0);
// Binds the checkpoint to the parameters `first` to `first + 3`.
Status bind_checkpoint(sqlite::Statement& statement, int first,
                       const crypto::TrustCheckpoint& checkpoint);

// Decodes a stored snapshot ("decode verified roster snapshot") and checks that it belongs to
// `checkpoint` and that its canonical re-encoding has the stored `commitment` ("verified
// roster snapshot does not match pinned checkpoint commitment").
Result<crypto::VerifiedRoster> read_committed_roster(std::string_view json,
                                                     std::span<const std::uint8_t> commitment,
                                                     const crypto::TrustCheckpoint& checkpoint);

// Runs an UPDATE ... RETURNING and tells whether it changed a row.
Result<bool> changed_a_row(sqlite::Statement& update);

}  // namespace zb::store::detail
