/*
 * Turns a fault number and, for some errors, a line number or a library's reason into an Error
 * that carries both a phrase and a machine-readable code. The phrases sit in one table built at
 * compile time and indexed by the fault's number; fault_text is the one reader of it, and the
 * error makers take their wording from there. They all end in fault_error, which attaches the
 * domain and the number, and is_webrtc_fault later recognises a fault by that code and not by its
 * text. Nothing here changes after start-up, so no call has to come before another.
 */
#include "webrtc_error.hpp"

#include <fmt/format.h>

namespace zb::webrtc {
namespace {

// Filled by name and not by position, so the set lines may stand in any order and reordering the
// enum cannot pair a fault with the wrong phrase. A fault given two set lines would keep the later
// text.
constexpr auto kFaultTexts = [] {
  // kCount sizes the table, so it must stay the last enumerator. The braces start each entry as an
  // empty view: an enumerator added without a set line still compiles, and its phrase is then
  // empty in every error made from it.
  std::array<std::string_view, static_cast<std::size_t>(WebrtcFault::kCount)> texts{};
  const auto set = [&texts](WebrtcFault fault, std::string_view text) {
    // The lambda runs during constant evaluation, so an index past the end, such as that of kCount
    // itself, stops the build instead of writing out of bounds.
    texts[static_cast<std::size_t>(fault)] = text;
  };
  set(WebrtcFault::TextTooLong, "the description is longer than 65536 bytes");
  set(WebrtcFault::LineTooLong, "the line is longer than 4096 bytes");
  set(WebrtcFault::EmptyLine, "empty line");
  set(WebrtcFault::MalformedLine, "expected a letter and \"=\" at the start of the line");
  set(WebrtcFault::ControlCharacter, "control character in the line");
  set(WebrtcFault::InvalidUtf8, "the line is not valid UTF-8");
  set(WebrtcFault::UnknownLineType, "unknown line type");
  set(WebrtcFault::MisplacedLine, "line out of order");
  set(WebrtcFault::MissingVersion, "expected v= as the first line");
  set(WebrtcFault::UnsupportedVersion, "unsupported protocol version");
  set(WebrtcFault::MissingOrigin, "expected o= after v=");
  set(WebrtcFault::MalformedOrigin, "malformed o= line");
  set(WebrtcFault::MissingName, "expected s= after o=");
  set(WebrtcFault::MissingTiming, "expected t= before the media sections");
  set(WebrtcFault::MalformedTiming, "malformed t= line");
  set(WebrtcFault::RepeatedTiming, "more than one t= line");
  set(WebrtcFault::NoMediaSection, "no m= line");
  set(WebrtcFault::TooManyMediaSections, "more than 16 media sections");
  set(WebrtcFault::MalformedConnection, "malformed c= line");
  set(WebrtcFault::MalformedMediaLine, "malformed m= line");
  set(WebrtcFault::PortAboveRange, "port above 65535");
  set(WebrtcFault::InvalidPort, "invalid port");
  set(WebrtcFault::PortCountUnsupported, "port counts are not supported");
  set(WebrtcFault::InvalidPayloadType, "invalid payload type");
  set(WebrtcFault::RepeatedAttribute, "the line repeats a value given before");
  set(WebrtcFault::MalformedIceUfrag, "malformed ICE username fragment");
  set(WebrtcFault::MalformedIcePwd, "malformed ICE password");
  set(WebrtcFault::MalformedIceOptions, "malformed ICE options");
  set(WebrtcFault::MalformedFingerprint, "malformed fingerprint");
  set(WebrtcFault::FingerprintNotHex, "fingerprint group is not two hex digits");
  set(WebrtcFault::FingerprintLength, "fingerprint length does not fit its hash function");
  set(WebrtcFault::UnknownSetup, "unknown setup value");
  set(WebrtcFault::MalformedMid, "malformed mid");
  set(WebrtcFault::DuplicateMid, "two media sections with one mid");
  set(WebrtcFault::MalformedGroup, "malformed group");
  set(WebrtcFault::RepeatedBundleGroup, "more than one BUNDLE group");
  set(WebrtcFault::BundleUnknownMid, "BUNDLE group names a mid of no media section");
  set(WebrtcFault::RepeatedDirection, "more than one direction");
  set(WebrtcFault::MalformedRtpmap, "malformed rtpmap");
  set(WebrtcFault::MalformedFmtp, "malformed fmtp");
  set(WebrtcFault::MalformedRtcpFb, "malformed rtcp-fb");
  set(WebrtcFault::PayloadTypeNotListed, "payload type not listed on the m= line");
  set(WebrtcFault::MalformedExtmap, "malformed extmap");
  set(WebrtcFault::DuplicateExtmapId, "two header extensions with one id");
  set(WebrtcFault::MalformedMsid, "malformed msid");
  set(WebrtcFault::MalformedSsrc, "malformed ssrc");
  set(WebrtcFault::MalformedCandidate, "malformed candidate");
  set(WebrtcFault::TooManyCandidates, "more than 256 candidate lines");
  set(WebrtcFault::MalformedAttribute, "malformed attribute");
  set(WebrtcFault::MissingIceUfrag, "audio section without ICE username fragment");
  set(WebrtcFault::MissingIcePwd, "audio section without ICE password");
  set(WebrtcFault::MissingFingerprint, "audio section without fingerprint");
  set(WebrtcFault::MissingSetup, "audio section without setup value");
  set(WebrtcFault::NoAudioSection, "the description has no audio section in use");
  set(WebrtcFault::NoCommonCodec, "no codec in common for the audio track");
  set(WebrtcFault::SetupNotAnswerable, "the offer's setup value cannot be answered");
  set(WebrtcFault::AnswerSetupInvalid, "the answer's setup value is neither active nor passive");
  set(WebrtcFault::AnswerDoesNotMatchOffer, "the answer's media sections do not match the offer");
  set(WebrtcFault::AudioRejected, "the peer rejected the audio section");
  set(WebrtcFault::RtcpMuxRequired, "the audio section does not multiplex RTCP with RTP");
  set(WebrtcFault::RenegotiationUnsupported, "renegotiation is not supported");
  set(WebrtcFault::NotLastCreatedOffer, "the local offer is not the one last created");
  set(WebrtcFault::NotLastCreatedAnswer, "the local answer is not the one last created");
  set(WebrtcFault::CertificateFailed, "the DTLS certificate could not be made");
  set(WebrtcFault::DtlsSetupFailed, "the DTLS endpoint could not be set up");
  set(WebrtcFault::DtlsStartedBefore, "the DTLS transport was started before");
  set(WebrtcFault::DtlsHandshakeFailed, "the DTLS handshake failed");
  set(WebrtcFault::DtlsConnectionFailed, "the DTLS connection failed");
  set(WebrtcFault::DtlsHandshakeTimedOut, "the DTLS handshake did not finish in time");
  set(WebrtcFault::DtlsConnectionEnded, "the connection ended during the DTLS handshake");
  set(WebrtcFault::DtlsSendFailed, "a DTLS datagram could not be sent");
  set(WebrtcFault::NoSha256Fingerprint, "the remote description has no sha-256 fingerprint");
  set(WebrtcFault::NoPeerCertificate, "the peer sent no certificate");
  set(WebrtcFault::FingerprintMismatch,
      "the peer's certificate does not match the fingerprint of its description");
  set(WebrtcFault::NoSrtpProfile, "no SRTP protection profile was agreed");
  set(WebrtcFault::SrtpExportFailed, "the DTLS-SRTP exporter failed");
  set(WebrtcFault::SrtpSetupFailed, "the SRTP session could not be set up");
  set(WebrtcFault::SrtpNotRtp, "the packet is too short for RTP or RTCP");
  set(WebrtcFault::SrtpNoRoom, "the buffer has no room for the SRTP trailer");
  set(WebrtcFault::SrtpReplay, "the SRTP packet repeats an index already used");
  set(WebrtcFault::SrtpAuthFailed, "the SRTP packet failed its authentication");
  set(WebrtcFault::SrtpProtectFailed, "the packet could not be protected");
  set(WebrtcFault::SrtpUnprotectFailed, "the SRTP packet could not be opened");
  set(WebrtcFault::SrtpSendFailed, "an SRTP packet could not be sent");
  set(WebrtcFault::TransportNotConnected, "the secure transport is not connected");
  set(WebrtcFault::RtpTooShort, "the RTP packet is shorter than its fixed header");
  set(WebrtcFault::RtpVersion, "the RTP packet is not of version 2");
  set(WebrtcFault::RtpCsrcsPastEnd, "the RTP packet's CSRC list runs past its end");
  set(WebrtcFault::RtpExtensionPastEnd, "an RTP header extension runs past the packet's end");
  set(WebrtcFault::RtpPaddingInvalid, "the RTP padding count does not fit the packet");
  set(WebrtcFault::RtpNotWritable, "the RTP packet cannot be written in its form");
  set(WebrtcFault::RtcpTooShort, "the RTCP packet is shorter than its header");
  set(WebrtcFault::RtcpVersion, "the RTCP packet is not of version 2");
  set(WebrtcFault::RtcpLengthPastEnd, "the RTCP length runs past the compound packet");
  set(WebrtcFault::RtcpBlockTruncated, "an RTCP packet is too short for its contents");
  set(WebrtcFault::RtcpPaddingInvalid, "the RTCP padding count does not fit the packet");
  set(WebrtcFault::RtcpNotWritable, "the RTCP packet cannot be written in its form");
  set(WebrtcFault::SecondAudioTrack, "the connection has its audio track already");
  set(WebrtcFault::TrackClosed, "the track is closed");
  set(WebrtcFault::SenderStopped, "the RTP sender is stopped");
  set(WebrtcFault::ReceiverStopped, "the RTP receiver is stopped");
  set(WebrtcFault::PayloadTypeTaken, "the payload type is registered for another codec");
  set(WebrtcFault::TurnServerWithoutCredential,
      "a TURN server entry needs a user name and a credential");
  set(WebrtcFault::ConnectionClosed, "the peer connection is closed");
  set(WebrtcFault::NoRemoteDescription, "no remote description for the candidate");
  set(WebrtcFault::UnknownMediaSection, "unknown media section for candidate");
  set(WebrtcFault::IceAgentMissing, "ICEAgent does not exist");
  // The entries are views of string literals, which last as long as the program, so copying the
  // array out of the lambda leaves none of them dangling.
  return texts;
}();

// The one place where this file attaches a code. The text is taken by value so that a freshly
// formatted string or a passed-on cause is moved into the Error without a copy.
Error fault_error(std::string text, WebrtcFault fault) {
  // The code's number is the enumerator's position, for example 2 for EmptyLine. Inserting an
  // enumerator in the middle shifts the codes of those after it, which matters wherever such a
  // number is kept or compared outside the enum.
  return Error(std::move(text)).set_code({kWebrtcErrorDomain, static_cast<int>(fault)});
}

}  // namespace

std::string_view fault_text(WebrtcFault fault) {
  const auto index = static_cast<std::size_t>(fault);
  // The array's index operator does not check its range, so this test does: kCount, or a larger
  // number cast to the enum, gives an empty view. The last valid index is one below kCount.
  return index < kFaultTexts.size() ? kFaultTexts[index] : std::string_view{};
}

Error sdp_error(std::size_t line, WebrtcFault fault) {
  return fault_error(fmt::format("invalid SDP: line {}: {}", line, fault_text(fault)), fault);
}

Error negotiation_error(WebrtcFault fault) {
  // The view is copied into a string because fault_error takes ownership of its text and a view
  // does not convert to a string implicitly.
  return fault_error(std::string(fault_text(fault)), fault);
}

// `cause` is a sink: it is moved into the inner error when it has text.
Error transport_error(WebrtcFault fault, std::string cause) {
  // Without a cause there is nothing to put beneath the phrase, so the result is a single-layer
  // error rather than a phrase wrapped around an empty text.
  if (cause.empty()) return negotiation_error(fault);
  // The order matters: the cause becomes the inner error and receives the code first, then the
  // fault's phrase is wrapped around it as the outermost text. Swapping the two texts would show
  // the library's words in place of the fixed phrase.
  return fault_error(std::move(cause), fault).wrap(std::string(fault_text(fault)));
}

bool is_webrtc_fault(const Error& error, WebrtcFault fault) {
  // Comparing with a filled optional makes an error that has no code simply unequal, with no
  // separate test for it. The text plays no part, so a phrase can be reworded without changing the
  // answer.
  return error.code() ==
         std::optional<ErrorCode>(ErrorCode{kWebrtcErrorDomain, static_cast<int>(fault)});
}

}  // namespace zb::webrtc
