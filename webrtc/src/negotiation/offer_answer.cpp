/*
 * Builds offers and answers as SDP sessions and turns the peer's session into a RemoteTransport.
 * The offering side uses write_offer and later hands that offer to accept_answer; the answering
 * side uses accept_offer and hands its result to write_answer, which relies on the checks made
 * there. One audio section over DTLS-SRTP with rtcp-mux is negotiated, and the other sections of
 * an offer are answered with port 0. LocalMedia, drawn once by make_local_media, supplies the
 * identifiers, codecs and extensions that successive descriptions share.
 */
#include "negotiation/offer_answer.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "rand/random_identifiers.hpp"
#include "webrtc_error.hpp"

namespace zb::webrtc {
namespace {

// Used for offers; an answer repeats the protocol of the offer, which may be the SAVP form.
constexpr std::string_view kAudioProtocol = "UDP/TLS/RTP/SAVPF";
// Names the single offered section and is also the only member of the offer's bundle group.
constexpr std::string_view kAudioMid = "0";
constexpr std::size_t kIdentifierLength = 32;

std::unexpected<Error> fault(WebrtcFault kind) {
  return std::unexpected(negotiation_error(kind));
}

bool is_dtls_srtp(std::string_view protocol) {
  return protocol == "UDP/TLS/RTP/SAVPF" || protocol == "UDP/TLS/RTP/SAVP";
}

// The codec of one payload type of a section: from its rtpmap line, or for a static audio
// payload type without one, from RFC 3551's table.
std::optional<AudioCodec> section_codec(const sdp::MediaSection& section, std::uint8_t pt) {
  // An rtpmap line wins over the static table, so a peer that maps payload type 0 to another codec
  // is taken at its word.
  for (const auto& rtpmap : section.rtpmaps) {
    if (rtpmap.payload_type == pt) {
      // Format parameters and feedback stay empty: same_codec ignores them, and the accepting
      // functions take both from the local codec.
      return AudioCodec{"audio/" + rtpmap.encoding,  pt, rtpmap.clock_rate,
                        rtpmap.channels.value_or(0), "", {}};
    }
  }
  static const std::array<AudioCodec, 3> kStatic{{
      {"audio/PCMU", 0, 8000, 0, "", {}},
      {"audio/G722", 9, 8000, 0, "", {}},
      {"audio/PCMA", 8, 8000, 0, "", {}},
  }};
  for (const auto& codec : kStatic) {
    if (codec.payload_type == pt) return codec;
  }
  // A payload type outside the table, such as 111, means nothing without its rtpmap line.
  return std::nullopt;
}

// The section's payload types with their codecs, in the order of its m= line.
std::vector<AudioCodec> section_codecs(const sdp::MediaSection& section) {
  std::vector<AudioCodec> codecs;
  for (const auto& format : section.formats) {
    unsigned pt = 0;
    const auto [end, error] = std::from_chars(format.data(), format.data() + format.size(), pt);
    // The whole token must be a number from 0 to 127, which also makes the cast to eight bits
    // lossless. "111" passes, while "128" and "9x" are skipped without failing the section.
    if (error != std::errc{} || end != format.data() + format.size() || pt > 127) continue;
    if (auto codec = section_codec(section, static_cast<std::uint8_t>(pt))) {
      codecs.push_back(std::move(*codec));
    }
  }
  return codecs;
}

bool has_feedback(const sdp::MediaSection& section, std::uint8_t pt,
                  const RtcpFeedbackType& feedback) {
  return std::ranges::any_of(section.rtcp_feedback, [&](const sdp::RtcpFeedback& offered) {
    // A feedback line without a payload type applies to every codec of the section.
    return (!offered.payload_type || *offered.payload_type == pt) &&
           offered.type == feedback.type && offered.parameter == feedback.parameter;
  });
}

// The first match in list order wins. The pointer leads into `codecs`, so it is valid only while
// that vector is alive and unchanged.
const AudioCodec* find_same_codec(const std::vector<AudioCodec>& codecs, const AudioCodec& codec) {
  const auto found =
      std::ranges::find_if(codecs, [&](const AudioCodec& own) { return own.same_codec(codec); });
  return found == codecs.end() ? nullptr : &*found;
}

// The section's transport attributes, each falling back on the session's.
struct EffectiveTransport {
  std::string ice_ufrag;
  std::string ice_pwd;
  std::vector<sdp::Fingerprint> fingerprints;
  std::optional<sdp::Setup> setup;
};
// A section's fingerprints replace the session's instead of adding to them. What is absent on both
// levels comes back empty, not as an error; the accepting functions test `setup` for that.
EffectiveTransport effective_transport(const sdp::Session& session,
                                       const sdp::MediaSection& section) {
  const auto& own = section.transport;
  const auto& shared = session.transport;
  return {own.ice_ufrag.value_or(shared.ice_ufrag.value_or("")),
          own.ice_pwd.value_or(shared.ice_pwd.value_or("")),
          own.fingerprints.empty() ? shared.fingerprints : own.fingerprints,
          own.setup ? own.setup : shared.setup};
}

// The remote transport of the audio section at `index`, without the negotiated media.
RemoteTransport transport_of(const sdp::Session& session, std::size_t index, DtlsRole role) {
  const sdp::MediaSection& audio = session.media[index];
  EffectiveTransport transport = effective_transport(session, audio);
  RemoteTransport remote;
  remote.mid = audio.mid.value_or("");
  remote.ice_ufrag = std::move(transport.ice_ufrag);
  remote.ice_pwd = std::move(transport.ice_pwd);
  remote.fingerprints = std::move(transport.fingerprints);
  remote.dtls_role = role;
  // The candidates of the audio section and, when it is bundled, of every section of its group:
  // a bundle shares one transport, and a peer may list its candidates in the first section only.
  const auto bundled = [&](const sdp::MediaSection& section) {
    // Compared by address, so the audio section counts even when it has no mid or the session has
    // no bundle group.
    if (&section == &audio) return true;
    if (!session.bundle_group || !audio.mid || !section.mid) return false;
    const auto& group = *session.bundle_group;
    // Both mids must be in the group. With the group "0 1" and audio as 1, the candidates of
    // section 0 are taken and those of an ungrouped section 2 are not.
    return std::ranges::find(group, *audio.mid) != group.end() &&
           std::ranges::find(group, *section.mid) != group.end();
  };
  for (const auto& section : session.media) {
    if (!bundled(section)) continue;
    for (const auto& candidate : section.candidates) {
      // Bundled sections may repeat the same candidates; each is kept once, in the order of first
      // appearance.
      if (std::ranges::find(remote.candidates, candidate) == remote.candidates.end()) {
        remote.candidates.push_back(candidate);
      }
    }
    // One bundled section that marks the end is enough, as they share a transport.
    remote.end_of_candidates = remote.end_of_candidates || section.end_of_candidates;
  }
  for (const auto& ssrc : audio.ssrcs) {
    // A source often has several ssrc lines, one for each attribute, so its number can come up
    // repeatedly.
    if (std::ranges::find(remote.remote_ssrcs, ssrc.ssrc) == remote.remote_ssrcs.end()) {
      remote.remote_ssrcs.push_back(ssrc.ssrc);
    }
  }
  return remote;
}

// The codec the local track sends with among `negotiated`.
Result<AudioCodec> send_codec(const std::vector<AudioCodec>& negotiated,
                              const LocalAudioTrack& track) {
  // The payload type plays no part in the match, so the track may leave it 0; the returned codec
  // carries the negotiated number.
  const AudioCodec* codec = find_same_codec(negotiated, track.codec);
  if (codec == nullptr) return fault(WebrtcFault::NoCommonCodec);
  return *codec;
}

// Mirrors the offered direction for the answer: an offer of sendonly is answered with recvonly,
// while sendrecv and inactive stay as they are.
sdp::Direction complement(sdp::Direction offered) {
  switch (offered) {
    case sdp::Direction::SendOnly:
      return sdp::Direction::RecvOnly;
    case sdp::Direction::RecvOnly:
      return sdp::Direction::SendOnly;
    case sdp::Direction::Inactive:
      return sdp::Direction::Inactive;
    case sdp::Direction::SendRecv:
      break;
  }
  return sdp::Direction::SendRecv;
}

// The session lines shared by offer and answer.
sdp::Session session_head(const LocalMedia& media, std::uint64_t version) {
  sdp::Session session;
  session.origin.session_id = media.session_id;
  session.origin.session_version = version;
  session.msid_semantic = "WMS " + media.track.stream_id;
  return session;
}

// The local track's section: transport, codecs with their lines, msid, ssrc and candidates.
sdp::MediaSection audio_section(const LocalMedia& media, const LocalTransport& local,
                                const std::vector<AudioCodec>& codecs,
                                const std::vector<HeaderExtensionId>& extensions, sdp::Setup setup,
                                sdp::Direction direction) {
  sdp::MediaSection section;
  section.kind = "audio";
  // Port 9 is the usual placeholder when the real addresses come as ICE candidates. Port 0 would
  // mark the section as rejected.
  section.port = 9;
  section.protocol = std::string(kAudioProtocol);
  section.connection = sdp::Connection{};
  section.transport.ice_ufrag = local.ice_ufrag;
  section.transport.ice_pwd = local.ice_pwd;
  // Tells the peer that candidates may still follow this description.
  section.transport.ice_options = {"trickle"};
  section.transport.fingerprints = {local.fingerprint};
  section.transport.setup = setup;
  for (const auto& extension : extensions) {
    section.extmaps.push_back({extension.id, std::nullopt, extension.uri, ""});
  }
  section.direction = direction;
  section.msids.push_back({media.track.stream_id, media.track.track_id});
  section.rtcp_mux = true;
  for (const auto& codec : codecs) {
    // The order of `codecs` becomes the order of the m= line, which expresses preference.
    section.formats.push_back(std::to_string(codec.payload_type));
    // A channel count of 0 is left out of the line: Opus gives opus/48000/2, PCMU only PCMU/8000.
    section.rtpmaps.push_back(
        {codec.payload_type, std::string(codec.encoding_name()), codec.clock_rate,
         codec.channels == 0 ? std::nullopt : std::optional<std::uint16_t>(codec.channels)});
    if (!codec.format_parameters.empty()) {
      section.fmtps.push_back({codec.payload_type, codec.format_parameters});
    }
    for (const auto& feedback : codec.feedback) {
      section.rtcp_feedback.push_back({codec.payload_type, feedback.type, feedback.parameter});
    }
  }
  section.ssrcs.push_back({media.ssrc, "cname", media.cname});
  for (const auto& candidate : local.candidates) section.candidates.push_back(candidate->marshal());
  section.end_of_candidates = local.gathering_complete;
  return section;
}

std::vector<HeaderExtensionId> offered_extensions(const LocalMedia& media) {
  std::vector<HeaderExtensionId> extensions;
  for (std::size_t i = 0; i < media.extensions.size(); ++i) {
    // Ids start at 1 because 0 is reserved for padding in RTP header extensions. accept_answer
    // calls this function again and needs the same ids, so the result must depend on `media`
    // alone.
    extensions.push_back({static_cast<std::uint16_t>(i + 1), media.extensions[i]});
  }
  return extensions;
}

}  // namespace

sdp::Fingerprint sha256_fingerprint(std::span<const std::uint8_t> certificate_der) {
  // The vector gets its full size first, since the hash function writes the digest straight
  // through the pointer.
  sdp::Fingerprint fingerprint{"sha-256", std::vector<std::uint8_t>(crypto_hash_sha256_BYTES)};
  crypto_hash_sha256(fingerprint.value.data(), certificate_der.data(), certificate_der.size());
  return fingerprint;
}

Result<LocalMedia> make_local_media(const MediaEngine& engine, LocalAudioTrack track,
                                    RandomSource& random) {
  auto cname = ice::random_string_from_charset(random, kIdentifierLength, ice::ALPHABET_LETTERS);
  if (!cname) return std::unexpected(Error(cname.error()));
  // One draw serves two identifiers: bytes 0 to 7 become the session id and bytes 8 to 11 the
  // SSRC, the first byte of each being the most significant.
  std::array<std::uint8_t, 12> bytes{};
  random.fill(bytes);
  std::uint64_t session_id = 0;
  std::uint32_t ssrc = 0;
  for (std::size_t i = 0; i < 8; ++i) session_id = session_id << 8 | bytes[i];
  for (std::size_t i = 8; i < 12; ++i) ssrc = ssrc << 8 | bytes[i];
  // The mask clears the top bit of the session id, because JSEP requires a value that fits a
  // signed 64-bit integer.
  return LocalMedia{engine.audio_codecs(),
                    engine.audio_header_extensions(),
                    std::move(track),
                    session_id & std::numeric_limits<std::int64_t>::max(),
                    ssrc,
                    std::move(*cname)};
}

sdp::Session write_offer(const LocalMedia& media, const LocalTransport& local,
                         std::uint64_t version) {
  sdp::Session offer = session_head(media, version);
  offer.bundle_group = std::vector<std::string>{std::string(kAudioMid)};
  // Actpass leaves the choice of DTLS role to the peer; accept_answer reads it from the answer's
  // setup.
  sdp::MediaSection audio = audio_section(media, local, media.codecs, offered_extensions(media),
                                          sdp::Setup::Actpass, sdp::Direction::SendRecv);
  // Set here and not in audio_section, since an answer has to repeat the mid of the offer instead.
  audio.mid = std::string(kAudioMid);
  offer.media.push_back(std::move(audio));
  return offer;
}

Result<AcceptedOffer> accept_offer(const sdp::Session& offer, const LocalMedia& media) {
  // The first usable audio section is chosen, and the checks below apply to it alone: if it lacks
  // rtcp-mux, the offer fails even when a later audio section has it.
  const auto audio = std::ranges::find_if(offer.media, [](const sdp::MediaSection& section) {
    return section.kind == "audio" && section.port != 0 && is_dtls_srtp(section.protocol);
  });
  if (audio == offer.media.end()) return fault(WebrtcFault::NoAudioSection);
  if (!audio->rtcp_mux) return fault(WebrtcFault::RtcpMuxRequired);
  const auto index = static_cast<std::size_t>(audio - offer.media.begin());

  const auto setup = effective_transport(offer, *audio).setup;
  if (!setup || *setup == sdp::Setup::Holdconn) return fault(WebrtcFault::SetupNotAnswerable);
  // The role is this side's own. A peer that is active is the DTLS client, which makes this side
  // the server; for passive and actpass this side becomes the client, and write_answer then states
  // active.
  const DtlsRole role = *setup == sdp::Setup::Active ? DtlsRole::Server : DtlsRole::Client;

  AcceptedOffer accepted{index, transport_of(offer, index, role)};
  RemoteTransport& remote = accepted.remote;
  // Walks the peer's list, so receive_codecs and the m= line of the answer keep the order of the
  // offer. Codecs unknown here are skipped.
  for (const auto& offered : section_codecs(*audio)) {
    const AudioCodec* own = find_same_codec(media.codecs, offered);
    if (own == nullptr) continue;
    AudioCodec codec = *own;
    // The answer uses the peer's numbers: Opus registered here as 111 but offered as 96 is
    // answered as 96, with the local format parameters.
    codec.payload_type = offered.payload_type;
    // Only feedback that both sides name survives; transport-cc is dropped when the offer has no
    // such line for this payload type.
    std::erase_if(codec.feedback, [&](const RtcpFeedbackType& feedback) {
      return !has_feedback(*audio, offered.payload_type, feedback);
    });
    remote.receive_codecs.push_back(std::move(codec));
  }
  // A common codec is not enough, it must be the track's. An offer of PCMU alone fails for an Opus
  // track although PCMU was matched above.
  auto codec = send_codec(remote.receive_codecs, media.track);
  if (!codec) return std::unexpected(std::move(codec.error()));
  remote.send_codec = std::move(*codec);
  for (const auto& extmap : audio->extmaps) {
    // The offered id is kept, since the answer has to use the same mapping; an extension unknown
    // here is left out without an error.
    if (std::ranges::find(media.extensions, extmap.uri) != media.extensions.end()) {
      remote.header_extensions.push_back({extmap.id, extmap.uri});
    }
  }
  return accepted;
}

// `accepted` must come from accept_offer on this same `offer`, because audio_index is used to
// index its sections.
sdp::Session write_answer(const sdp::Session& offer, const AcceptedOffer& accepted,
                          const LocalMedia& media, const LocalTransport& local,
                          std::uint64_t version) {
  sdp::Session answer = session_head(media, version);
  const RemoteTransport& remote = accepted.remote;
  // An answer needs one section for each offered one, in the same order, so the unwanted ones are
  // rejected in place and not omitted. accept_answer demands the same of the peer.
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    const sdp::MediaSection& offered = offer.media[i];
    if (i == accepted.audio_index) {
      const sdp::Setup setup =
          remote.dtls_role == DtlsRole::Client ? sdp::Setup::Active : sdp::Setup::Passive;
      sdp::MediaSection audio =
          audio_section(media, local, remote.receive_codecs, remote.header_extensions, setup,
                        complement(offered.direction.value_or(sdp::Direction::SendRecv)));
      // Both values must echo the offer, and audio_section has filled in its own default protocol,
      // which is overwritten here.
      audio.mid = offered.mid;
      audio.protocol = offered.protocol;
      answer.media.push_back(std::move(audio));
      continue;
    }
    sdp::MediaSection rejected;
    rejected.kind = offered.kind;
    rejected.port = 0;
    rejected.protocol = offered.protocol;
    // Repeated even for a rejected section, because an m= line needs at least one format.
    rejected.formats = offered.formats;
    rejected.connection = sdp::Connection{};
    rejected.mid = offered.mid;
    answer.media.push_back(std::move(rejected));
  }
  // Rejected sections leave the group: the offered "0 1" with audio as 0 becomes "0". If the audio
  // section was not bundled, the answer's group is empty.
  if (offer.bundle_group) {
    const auto& accepted_mid = offer.media[accepted.audio_index].mid;
    std::vector<std::string> group;
    for (const auto& mid : *offer.bundle_group) {
      if (mid == accepted_mid) group.push_back(mid);
    }
    answer.bundle_group = std::move(group);
  }
  return answer;
}

Result<RemoteTransport> accept_answer(const sdp::Session& answer, const sdp::Session& offer,
                                      const LocalMedia& media) {
  // Comes before the loop, which indexes the answer's sections by the offer's count.
  if (answer.media.size() != offer.media.size()) return fault(WebrtcFault::AnswerDoesNotMatchOffer);
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    if (answer.media[i].mid != offer.media[i].mid || answer.media[i].kind != offer.media[i].kind) {
      return fault(WebrtcFault::AnswerDoesNotMatchOffer);
    }
  }
  // This side offers one audio section.
  const sdp::MediaSection& audio = answer.media.front();
  const sdp::MediaSection& offered = offer.media.front();
  if (audio.port == 0) return fault(WebrtcFault::AudioRejected);
  if (audio.protocol != offered.protocol) return fault(WebrtcFault::AnswerDoesNotMatchOffer);
  if (!audio.rtcp_mux) return fault(WebrtcFault::RtcpMuxRequired);
  const auto setup = effective_transport(answer, audio).setup;
  // An answer has to settle the role, so actpass and holdconn are refused. A missing setup is
  // refused too, as an empty optional differs from both values.
  if (setup != sdp::Setup::Active && setup != sdp::Setup::Passive) {
    return fault(WebrtcFault::AnswerSetupInvalid);
  }
  RemoteTransport remote =
      transport_of(answer, 0, setup == sdp::Setup::Active ? DtlsRole::Server : DtlsRole::Client);
  for (const auto& answered : section_codecs(audio)) {
    // Stricter than accept_offer: the payload type must match as well, and a codec that was not
    // offered fails the whole answer instead of being skipped. Opus offered as 111 and answered as
    // 96 is refused.
    const auto own = std::ranges::find_if(media.codecs, [&](const AudioCodec& codec) {
      return codec.payload_type == answered.payload_type && codec.same_codec(answered);
    });
    if (own == media.codecs.end()) return fault(WebrtcFault::AnswerDoesNotMatchOffer);
    AudioCodec codec = *own;
    std::erase_if(codec.feedback, [&](const RtcpFeedbackType& feedback) {
      return !has_feedback(audio, answered.payload_type, feedback);
    });
    remote.receive_codecs.push_back(std::move(codec));
  }
  auto codec = send_codec(remote.receive_codecs, media.track);
  if (!codec) return std::unexpected(std::move(codec.error()));
  remote.send_codec = std::move(*codec);
  const auto ours = offered_extensions(media);
  for (const auto& extmap : audio.extmaps) {
    const HeaderExtensionId extension{extmap.id, extmap.uri};
    // Id and URI must both be as offered: an answer that moves the extension from id 1 to id 2 is
    // refused.
    if (std::ranges::find(ours, extension) == ours.end()) {
      return fault(WebrtcFault::AnswerDoesNotMatchOffer);
    }
    remote.header_extensions.push_back(extension);
  }
  return remote;
}

}  // namespace zb::webrtc
