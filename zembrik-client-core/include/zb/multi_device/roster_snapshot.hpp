#pragma once

// The persisted form of a verified roster: its canonical JSON and the commitment that ties the
// stored text to the pinned checkpoint.

#include <string>

#include "zb/base/error.hpp"
#include "zb/crypto/roster/verified_roster.hpp"

namespace zb::multi_device {

struct RosterSnapshot {
  std::string json;
  crypto::Bytes32 commitment{};
};

// The same roster always gives the same bytes; the commitment is the labelled digest of them.
Result<RosterSnapshot> encode_verified_roster_snapshot(const crypto::VerifiedRoster& roster);

}  // namespace zb::multi_device
