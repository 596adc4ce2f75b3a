#pragma once

// What a description takes from the local transports, and what applying the peer's description
// hands to them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "candidate/candidate.hpp"
#include "media/media_engine.hpp"
#include "sdp/sdp_model.hpp"

namespace zb::webrtc {

// The local side of the transport at the moment a description is written: the agent's local
// credentials, the DTLS certificate's fingerprint, the candidates that collect_local_candidates
// returns at that moment and whether gathering is complete.
struct LocalTransport {
  std::string ice_ufrag;
  std::string ice_pwd;
  sdp::Fingerprint fingerprint;
  std::vector<std::shared_ptr<ice::Candidate>> candidates;
  bool gathering_complete = false;
};

// The SHA-256 fingerprint ("sha-256") of a DER-encoded certificate.
sdp::Fingerprint sha256_fingerprint(std::span<const std::uint8_t> certificate_der);

enum class IceRole : std::uint8_t { Controlling, Controlled };
// DTLS client ("active") or server ("passive").
enum class DtlsRole : std::uint8_t { Client, Server };

struct HeaderExtensionId {
  std::uint16_t id = 0;
  std::string uri;
  friend bool operator==(const HeaderExtensionId&, const HeaderExtensionId&) = default;
};

// What the transports and the RTP layer need once the peer's description is applied.
struct RemoteTransport {
  std::string mid;  // the audio section's mid, empty when the peer gave none
  std::string ice_ufrag;
  std::string ice_pwd;
  std::vector<sdp::Fingerprint> fingerprints;  // every one, each with its algorithm
  DtlsRole dtls_role = DtlsRole::Client;       // this side's role
  // The peer's candidate attribute texts ("candidate:" removed), for the ICE agent.
  std::vector<std::string> candidates;
  bool end_of_candidates = false;
  // The codec the local track sends with, with its negotiated payload type.
  AudioCodec send_codec;
  // The codecs, with their payload types, that the peer may send.
  std::vector<AudioCodec> receive_codecs;
  std::vector<HeaderExtensionId> header_extensions;
  std::vector<std::uint32_t> remote_ssrcs;  // when the peer lists them
};

}  // namespace zb::webrtc
