#pragma once

// The offer and answer writers of the call's one audio section, and what the peer's offer or
// answer gives the transports. Pure functions over the description model; the signalling
// states around them are negotiation.hpp's.

#include <cstdint>
#include <string>
#include <vector>

#include "media/media_engine.hpp"
#include "negotiation/transport_parameters.hpp"
#include "sdp/sdp_model.hpp"
#include "zb/base/error.hpp"
#include "zb/base/random.hpp"

namespace zb::webrtc {

// What this side puts in every description of one peer connection.
struct LocalMedia {
  std::vector<AudioCodec> codecs;       // in registration order
  std::vector<std::string> extensions;  // header extension URIs, offered with ids from 1
  LocalAudioTrack track;
  std::uint64_t session_id = 0;  // of the o= line, below 2^63
  std::uint32_t ssrc = 0;
  std::string cname;  // 32 random letters
};

// The local media of a new peer connection, its identifiers drawn from `random`.
Result<LocalMedia> make_local_media(const MediaEngine& engine, LocalAudioTrack track,
                                    RandomSource& random);

// The offer: one audio section "UDP/TLS/RTP/SAVPF" with mid "0" in a BUNDLE group, setup
// "actpass", the local codecs, header extensions, credentials, fingerprint and candidates.
sdp::Session write_offer(const LocalMedia& media, const LocalTransport& local,
                         std::uint64_t version);

// The peer's offer as this side answers it.
struct AcceptedOffer {
  std::size_t audio_index = 0;  // the section the local track takes
  RemoteTransport remote;
};

// Chooses the offer's first audio section in use over DTLS-SRTP and negotiates it: the codecs
// both sides have (in the offer's order, with its payload types), the header extensions both
// support (with its ids) and this side's DTLS role. Fails when there is no such section, when
// it does not multiplex RTCP, when the local track's codec is not among the common codecs, or
// when its setup value cannot be answered.
Result<AcceptedOffer> accept_offer(const sdp::Session& offer, const LocalMedia& media);

// The answer to `offer`: every section mirrored in order with its mid, the accepted audio
// section with the negotiated values and the complementing direction, every other section
// rejected with port 0; the BUNDLE group of the offer without the rejected mids.
sdp::Session write_answer(const sdp::Session& offer, const AcceptedOffer& accepted,
                          const LocalMedia& media, const LocalTransport& local,
                          std::uint64_t version);

// What the peer's answer to `offer` (this side's own) gives the transports. Fails when its
// sections do not match the offer's, when it rejects the audio, leaves out rtcp-mux, sends a
// setup value other than active or passive, or has no codec in common for the local track.
Result<RemoteTransport> accept_answer(const sdp::Session& answer, const sdp::Session& offer,
                                      const LocalMedia& media);

}  // namespace zb::webrtc
