#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"

namespace zb::webrtc {

// The domain of the ErrorCode that every error of the media layer carries; the kind is a
// WebrtcFault.
inline constexpr std::string_view kWebrtcErrorDomain = "webrtc";

// Every fault of the media layer. The texts are fixed phrases: they never quote the peer's
// text (which could hold anything, an ICE password included) and never use a word by which
// the call-error humanizer would class a network-side failure as a privacy fault.
enum class WebrtcFault : std::uint8_t {
  // The description text as a whole.
  TextTooLong,
  LineTooLong,
  EmptyLine,
  MalformedLine,
  ControlCharacter,
  InvalidUtf8,
  UnknownLineType,
  MisplacedLine,
  // The session part.
  MissingVersion,
  UnsupportedVersion,
  MissingOrigin,
  MalformedOrigin,
  MissingName,
  MissingTiming,
  MalformedTiming,
  RepeatedTiming,
  NoMediaSection,
  TooManyMediaSections,
  // Fields of either level.
  MalformedConnection,
  MalformedMediaLine,
  PortAboveRange,
  InvalidPort,
  PortCountUnsupported,
  InvalidPayloadType,
  RepeatedAttribute,
  MalformedIceUfrag,
  MalformedIcePwd,
  MalformedIceOptions,
  MalformedFingerprint,
  FingerprintNotHex,
  FingerprintLength,
  UnknownSetup,
  MalformedMid,
  DuplicateMid,
  MalformedGroup,
  RepeatedBundleGroup,
  BundleUnknownMid,
  RepeatedDirection,
  MalformedRtpmap,
  MalformedFmtp,
  MalformedRtcpFb,
  PayloadTypeNotListed,
  MalformedExtmap,
  DuplicateExtmapId,
  MalformedMsid,
  MalformedSsrc,
  MalformedCandidate,
  TooManyCandidates,
  MalformedAttribute,
  MissingIceUfrag,
  MissingIcePwd,
  MissingFingerprint,
  MissingSetup,
  // Offer and answer.
  NoAudioSection,
  NoCommonCodec,
  SetupNotAnswerable,
  AnswerSetupInvalid,
  AnswerDoesNotMatchOffer,
  AudioRejected,
  RtcpMuxRequired,
  RenegotiationUnsupported,
  NotLastCreatedOffer,
  NotLastCreatedAnswer,
  // The secure transport: DTLS and SRTP.
  CertificateFailed,
  DtlsSetupFailed,
  DtlsStartedBefore,
  DtlsHandshakeFailed,
  DtlsConnectionFailed,
  DtlsHandshakeTimedOut,
  DtlsConnectionEnded,
  DtlsSendFailed,
  NoSha256Fingerprint,
  NoPeerCertificate,
  FingerprintMismatch,
  NoSrtpProfile,
  SrtpExportFailed,
  SrtpSetupFailed,
  SrtpNotRtp,
  SrtpNoRoom,
  SrtpReplay,
  SrtpAuthFailed,
  SrtpProtectFailed,
  SrtpUnprotectFailed,
  SrtpSendFailed,
  TransportNotConnected,
  // RTP and RTCP packets.
  RtpTooShort,
  RtpVersion,
  RtpCsrcsPastEnd,
  RtpExtensionPastEnd,
  RtpPaddingInvalid,
  RtpNotWritable,
  RtcpTooShort,
  RtcpVersion,
  RtcpLengthPastEnd,
  RtcpBlockTruncated,
  RtcpPaddingInvalid,
  RtcpNotWritable,
  // Tracks and senders.
  SecondAudioTrack,
  TrackClosed,
  SenderStopped,
  ReceiverStopped,
  // The media engine, the API object and the peer connection.
  PayloadTypeTaken,
  TurnServerWithoutCredential,
  ConnectionClosed,
  NoRemoteDescription,
  UnknownMediaSection,
  IceAgentMissing,
  kCount,
};

// The fixed phrase of a fault.
std::string_view fault_text(WebrtcFault fault);

// "invalid SDP: line N: " and the fault's phrase, as one phrase: the call reports only the
// outermost phrase of an error.
Error sdp_error(std::size_t line, WebrtcFault fault);
// The fault's phrase alone, for the offer/answer rules.
Error negotiation_error(WebrtcFault fault);

// The fault's phrase alone for the secure transport, around `cause` when there is one (the
// library's own reason, kept beneath the phrase so that it is never the text shown).
Error transport_error(WebrtcFault fault, std::string cause = {});

// The fault's phrase alone for RTP, RTCP and the tracks.
inline Error media_error(WebrtcFault fault) {
  return negotiation_error(fault);
}

// The fault of an error made by this layer.
bool is_webrtc_fault(const Error& error, WebrtcFault fault);

}  // namespace zb::webrtc
