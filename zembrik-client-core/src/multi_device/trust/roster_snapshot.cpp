#include "zb/multi_device/roster_snapshot.hpp"

#include "zb/device_trust/mdtp_hash.hpp"

namespace zb::multi_device {

// Writing into memory cannot fail, so there is no error to report under "encode verified
// roster snapshot"; the result type keeps that possibility open for the callers.
Result<RosterSnapshot> encode_verified_roster_snapshot(const crypto::VerifiedRoster& roster) {
  RosterSnapshot snapshot;
  snapshot.json = crypto::write_verified_roster_json(roster);
  snapshot.commitment = device_trust::mdtp_hash(device_trust::labels::verified_roster_snapshot,
                                                {device_trust::text_bytes(snapshot.json)});
  return snapshot;
}

}  // namespace zb::multi_device
