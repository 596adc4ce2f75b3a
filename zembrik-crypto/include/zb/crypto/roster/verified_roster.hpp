#pragma once

// What a device has verified about its account's trust chain: the head it verified up to, every
// device the chain admitted (revoked ones included) and the fingerprints of revoked identities,
// with their one canonical JSON form.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/wire/wire.hpp"

namespace zb::crypto {

using wire::DeviceState;
using Bytes32 = std::array<std::uint8_t, 32>;

// The head of a verified chain.
struct TrustCheckpoint {
  Uuid account_id;
  std::uint64_t sequence = 0;
  Bytes32 head_hash{};
  std::uint64_t revocation_epoch = 0;

  friend bool operator==(const TrustCheckpoint&, const TrustCheckpoint&) = default;
  static constexpr auto wire() {
    using C = TrustCheckpoint;
    return wire::record<C>("TrustCheckpoint", wire::required("account_id", &C::account_id),
                           wire::required("sequence", &C::sequence),
                           wire::required("head_hash", &C::head_hash),
                           wire::required("revocation_epoch", &C::revocation_epoch));
  }
};

// One device as the transition that admitted it records it.
struct VerifiedDevice {
  Uuid device_id;
  Bytes32 signing_key{};
  Bytes32 olm_key{};
  std::uint32_t key_version = 1;
  DeviceState state = DeviceState::active;

  friend bool operator==(const VerifiedDevice&, const VerifiedDevice&) = default;
  static constexpr auto wire() {
    using D = VerifiedDevice;
    return wire::record<D>("VerifiedDevice", wire::required("device_id", &D::device_id),
                           wire::required("signing_key", &D::signing_key),
                           wire::required("olm_key", &D::olm_key),
                           wire::required("key_version", &D::key_version),
                           wire::required("state", &D::state));
  }
};

// Both collections are ordered by unsigned byte comparison, which the JSON form follows.
using DeviceMap = std::map<Uuid, VerifiedDevice>;
using FingerprintSet = std::set<Bytes32>;

struct VerifiedRoster {
  TrustCheckpoint checkpoint;
  DeviceMap devices;
  FingerprintSet revoked_fingerprints;

  friend bool operator==(const VerifiedRoster&, const VerifiedRoster&) = default;
  static constexpr auto wire() {
    using R = VerifiedRoster;
    return wire::record<R>("VerifiedRoster", wire::required("checkpoint", &R::checkpoint),
                           wire::required("devices", &R::devices),
                           wire::required("revoked_fingerprints", &R::revoked_fingerprints));
  }
};

// The canonical compact text: members in declaration order, UUIDs hyphenated in lower case,
// 32-byte values as arrays of 32 decimal integers.
std::string write_verified_roster_json(const VerifiedRoster& roster);
// Reads any JSON form of a roster (members in any order, unknown members skipped, the array
// form of each record, any UUID spelling); the first problem fails the whole roster.
wire::ReadResult<VerifiedRoster> read_verified_roster_json(std::string_view text);

}  // namespace zb::crypto

namespace zb::wire {

// A 32-byte value: an array of exactly 32 integers from 0 to 255.
template <>
struct Codec<crypto::Bytes32> {
  static bool read(JsonReader& r, crypto::Bytes32& out);
  static void write(JsonWriter& w, const crypto::Bytes32& v);
};

// The device map: an object whose member names are device UUIDs; a repeated device replaces
// the earlier entry.
template <>
struct Codec<crypto::DeviceMap> {
  static bool read(JsonReader& r, crypto::DeviceMap& out);
  static void write(JsonWriter& w, const crypto::DeviceMap& v);
};

// The fingerprint set: an array of 32-byte values; repeated values are kept once.
template <>
struct Codec<crypto::FingerprintSet> {
  static bool read(JsonReader& r, crypto::FingerprintSet& out);
  static void write(JsonWriter& w, const crypto::FingerprintSet& v);
};

}  // namespace zb::wire
