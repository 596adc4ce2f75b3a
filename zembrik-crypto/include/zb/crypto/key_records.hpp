#pragma once

// The JSON records of the device's keys and encryption state. Written compactly with the
// members in declaration order; read from an object (members in any order, unknown members
// skipped, each member at most once, none missing, none null) or from an array of the values
// in declaration order.

#include <cstdint>
#include <string>
#include <vector>

#include "zb/base/uuid.hpp"
#include "zb/wire/record.hpp"

namespace zb::crypto {

// The bundle without its signature: its compact JSON is exactly what the signature covers.
struct UnsignedKeyBundle {
  std::uint8_t version = 0;
  Uuid device_id;
  std::string curve25519;
  std::string ed25519;
  std::string fallback_key;

  friend bool operator==(const UnsignedKeyBundle&, const UnsignedKeyBundle&) = default;
  static constexpr auto wire() {
    return wire::record<UnsignedKeyBundle>(
        "UnsignedKeyBundle", wire::required("version", &UnsignedKeyBundle::version),
        wire::required("device_id", &UnsignedKeyBundle::device_id),
        wire::required("curve25519", &UnsignedKeyBundle::curve25519),
        wire::required("ed25519", &UnsignedKeyBundle::ed25519),
        wire::required("fallback_key", &UnsignedKeyBundle::fallback_key));
  }
};

// A device's signed public key bundle: the identity keys and fallback key as key texts, and
// the Ed25519 signature of the `ed25519` key over the bundle's unsigned form.
struct DeviceKeyBundle {
  std::uint8_t version = 0;
  Uuid device_id;
  std::string curve25519;
  std::string ed25519;
  std::string fallback_key;
  std::string signature;

  UnsignedKeyBundle unsigned_part() const {
    return {version, device_id, curve25519, ed25519, fallback_key};
  }

  friend bool operator==(const DeviceKeyBundle&, const DeviceKeyBundle&) = default;
  static constexpr auto wire() {
    return wire::record<DeviceKeyBundle>(
        "DeviceKeyBundle", wire::required("version", &DeviceKeyBundle::version),
        wire::required("device_id", &DeviceKeyBundle::device_id),
        wire::required("curve25519", &DeviceKeyBundle::curve25519),
        wire::required("ed25519", &DeviceKeyBundle::ed25519),
        wire::required("fallback_key", &DeviceKeyBundle::fallback_key),
        wire::required("signature", &DeviceKeyBundle::signature));
  }
};

// One Olm session with a peer device, pickled and encrypted under the pickle key.
struct EncryptedSession {
  Uuid peer_device_id;
  std::string pickle;

  friend bool operator==(const EncryptedSession&, const EncryptedSession&) = default;
  static constexpr auto wire() {
    return wire::record<EncryptedSession>(
        "EncryptedSession", wire::required("peer_device_id", &EncryptedSession::peer_device_id),
        wire::required("pickle", &EncryptedSession::pickle));
  }
};

// The whole encryption state of the device as the store keeps it.
struct EncryptedSnapshot {
  std::uint8_t version = 0;
  Uuid device_id;
  DeviceKeyBundle public_bundle;
  std::string account_pickle;
  std::vector<EncryptedSession> sessions;  // a peer's sessions oldest first
  std::vector<DeviceKeyBundle> peer_pins;

  friend bool operator==(const EncryptedSnapshot&, const EncryptedSnapshot&) = default;
  static constexpr auto wire() {
    return wire::record<EncryptedSnapshot>(
        "EncryptedSnapshot", wire::required("version", &EncryptedSnapshot::version),
        wire::required("device_id", &EncryptedSnapshot::device_id),
        wire::required("public_bundle", &EncryptedSnapshot::public_bundle),
        wire::required("account_pickle", &EncryptedSnapshot::account_pickle),
        wire::required("sessions", &EncryptedSnapshot::sessions),
        wire::required("peer_pins", &EncryptedSnapshot::peer_pins));
  }
};

}  // namespace zb::crypto
