#pragma once

// The records that carry one device link from one linking task to the next while the users
// compare the words in between. The bridge keeps each in an optional field touched only on
// the interface thread, takes it out before a worker starts and moves it into the task. None
// is ever written to disk, and none has a printable or loggable form.

#include <cstdint>
#include <optional>
#include <string>

#include "backend/linking/secret_text.hpp"
#include "zb/base/uuid.hpp"
#include "zb/device_trust/link_objects.hpp"
#include "zb/device_trust/secure_bytes.hpp"
#include "zb/device_trust/transition.hpp"
#include "zb/multi_device/manual_link_code.hpp"
#include "zb/multi_device/noise/noise_link.hpp"

namespace zb::linking {

// The link this device created, as its creation posts it once the code exists. Copyable: the
// approval works on a copy while the bridge keeps the original.
struct IssuedDeviceLink {
  SecretText code;  // the "MD1-" code shown to the user; it carries the capability
  Uuid link_id;
  device_trust::Secret32 capability_secret;
  std::int64_t expires_at_ms = 0;  // the server's expiry of the link, Unix ms
};

// The issuer's finished handshake: the words as shown, the transport state, the transcript
// and the new device's id and bundle hash. Move-only.
using IssuerHandshake = multi_device::IssuerChannel;
// The new device's finished handshake, with the same properties.
using TargetHandshake = multi_device::TargetChannel;

// The server's answer to an approval as it arrived: the bootstrap credential (base64url) and
// its expiry (RFC 3339).
struct ApprovalAnswer {
  SecretText bootstrap_credential;
  std::string expires_at;
};

// What one approval attempt prepared, so that the next one repeats it byte for byte instead of
// preparing a new one. Move-only.
struct LinkApprovalRetry {
  std::optional<ApprovalAnswer> approval_answer;  // absent until the approval was accepted
  // The transport frame that carries the credential, sealed once with the handshake.
  std::optional<Bytes> sealed_credential_frame;
  device_trust::SignedTransition admit;
  Uuid idempotency_key;
  device_trust::Signature64 issuer_approval{};
  Uuid challenge_id;
  device_trust::Signature64 presence_signature{};
  [[no_unique_address]] multi_device::ChannelOwnership ownership{};
};

// The new device's pending link, whole from its join. Move-only (it holds the channel).
struct PendingTargetLink {
  multi_device::ManualLinkCode code;
  TargetHandshake handshake;
  std::string device_name;  // trimmed, 1 to 80 characters
  device_trust::DeviceBundle identity;
};

}  // namespace zb::linking
