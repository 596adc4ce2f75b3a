#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include "zb/device_trust/bytes.hpp"

namespace zb::device_trust {

// The domain-separation labels of the protocol. Every digest is an mdtp_hash under one of the
// hash labels; the others are embedded in objects or used as HKDF info.
namespace labels {
inline constexpr std::string_view transition = "MDTP1/transition";  // embedded, not hashed
inline constexpr std::string_view transition_hash = "MDTP1/transition-hash";
inline constexpr std::string_view bundle = "MDTP1/bundle";
inline constexpr std::string_view link_transcript = "MDTP1/link-transcript";
inline constexpr std::string_view noise_prologue = "MDTP1/noise-prologue";  // embedded
inline constexpr std::string_view origin = "MDTP1/origin";
inline constexpr std::string_view capability_hash = "MDTP1/capability-hash";
inline constexpr std::string_view target_pop = "MDTP1/target-pop";
inline constexpr std::string_view issuer_approval = "MDTP1/issuer-approval";
inline constexpr std::string_view link_sas = "MDTP1/link-sas";  // HKDF info
inline constexpr std::string_view device_fingerprint = "MDTP1/device-fingerprint";
inline constexpr std::string_view verified_roster_snapshot = "MDTP1/verified-roster-snapshot";
inline constexpr std::string_view key_setup = "MDTP1/key-setup";
inline constexpr std::string_view key_setup_ack = "MDTP1/key-setup-ack";
inline constexpr std::string_view target_consume = "MDTP1/target-consume";
}  // namespace labels

// Labelled SHA-256: the label's length as u16 and its bytes, then for each part its length as
// u32 and its bytes, all big-endian, fed incrementally. A label or part too long for its length
// field is an internal fault and aborts the process.
Digest32 mdtp_hash(std::string_view label, std::span<const ByteView> parts);
Digest32 mdtp_hash(std::string_view label, std::initializer_list<ByteView> parts);

// The bytes of a text, for use as a hash part.
inline ByteView text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace zb::device_trust
