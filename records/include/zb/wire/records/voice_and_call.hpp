#pragma once

// Voice notes, call offers and controls (plaintext bodies of end-to-end encrypted messages),
// the messages of a call's signalling WebSocket, and the ICE server configuration.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zb/wire/records/direction.hpp"
#include "zb/wire/wire.hpp"

namespace zb::wire {

// A recorded voice note: the plaintext body of a message of content kind "voice".
struct VoiceNoteContent {
  std::uint8_t version = 1;
  Uuid blob_id;
  Uuid conversation_id;
  Uuid client_event_id;
  std::string mime;
  std::uint32_t duration_ms = 0;
  std::vector<std::uint8_t> waveform;  // loudness levels the interface draws as bars
  std::uint64_t plaintext_size = 0;
  std::uint64_t ciphertext_size = 0;
  std::string ciphertext_sha256;
  std::string key;
  std::string nonce;

  friend bool operator==(const VoiceNoteContent&, const VoiceNoteContent&) = default;
  static constexpr auto wire() {
    using V = VoiceNoteContent;
    return record<V>("VoiceNoteContent", required("version", &V::version),
                     required("blob_id", &V::blob_id),
                     required("conversation_id", &V::conversation_id),
                     required("client_event_id", &V::client_event_id), required("mime", &V::mime),
                     required("duration_ms", &V::duration_ms), defaulted("waveform", &V::waveform),
                     required("plaintext_size", &V::plaintext_size),
                     required("ciphertext_size", &V::ciphertext_size),
                     required("ciphertext_sha256", &V::ciphertext_sha256), required("key", &V::key),
                     required("nonce", &V::nonce));
  }
};

inline constexpr std::string_view kDecodeVoiceNoteMetadata = "decode E2EE voice-note metadata";

std::string write_voice_note_content(const VoiceNoteContent& content);

// A call's announcement: the plaintext body of a message of content kind "call_offer".
struct CallOfferContent {
  std::uint8_t version = 1;
  Uuid call_id;
  Uuid conversation_id;
  std::string key;  // the call's 32-byte secret key, standard base64 without padding
  std::int64_t issued_at_ms = 0;
  std::int64_t expires_at_ms = 0;

  friend bool operator==(const CallOfferContent&, const CallOfferContent&) = default;
  static constexpr auto wire() {
    using C = CallOfferContent;
    return record<C>(
        "CallOfferContent", required("version", &C::version), required("call_id", &C::call_id),
        required("conversation_id", &C::conversation_id), required("key", &C::key),
        required("issued_at_ms", &C::issued_at_ms), required("expires_at_ms", &C::expires_at_ms));
  }
};

// How long an offer lasts, and how far the caller's clock may run ahead of the receiver's.
inline constexpr std::int64_t kCallOfferLifetimeMs = 60000;
inline constexpr std::int64_t kCallOfferClockSkewMs = 5000;

// `issued_at_ms` plus the offer lifetime, saturating at the largest int64.
std::int64_t call_offer_expiry(std::int64_t issued_at_ms);
// Whether `offer` may still ring or be answered on a device whose clock reads `now_ms`.
bool call_offer_is_live(const CallOfferContent& offer, std::int64_t now_ms);

// Appends the compact JSON of `offer` to `out`.
void write_call_offer_content(std::string& out, const CallOfferContent& offer);

// Answers, rejects or ends the call of an offer.
struct CallControlContent {
  std::uint8_t version = 1;
  Uuid call_id;
  Uuid conversation_id;
  CallControlAction action = CallControlAction::answer;

  friend bool operator==(const CallControlContent&, const CallControlContent&) = default;
  static constexpr auto wire() {
    using C = CallControlContent;
    return record<C>(
        "CallControlContent", required("version", &C::version), required("call_id", &C::call_id),
        required("conversation_id", &C::conversation_id), required("action", &C::action));
  }
};

// The content kind of the message that carries a control: "call_answer", "call_reject" or
// "call_hangup".
std::string_view call_control_content_kind(CallControlAction action);
// Whether `control` refers to `offer`: the same call in the same conversation.
bool call_control_refers_to(const CallControlContent& control, const CallOfferContent& offer);

// Appends the compact JSON of `control` to `out`.
void write_call_control_content(std::string& out, const CallControlContent& control);

// The sealed signalling frame, opaque to the server. Tagged by the key `kind`; its one variant
// is "opaque", whose `ciphertext` is standard base64 with padding.
struct RtcSignalPayload {
  struct Opaque {
    std::string ciphertext;
    friend bool operator==(const Opaque&, const Opaque&) = default;
  };
  std::variant<Opaque> variant;

  friend bool operator==(const RtcSignalPayload&, const RtcSignalPayload&) = default;
};

inline constexpr std::string_view kRtcSignalPayloadExpectation =
    "internally tagged enum RtcSignalPayload";
inline constexpr std::string_view kOpaqueSignalShape =
    "struct variant RtcSignalPayload::Opaque with 1 element";
// What the call engine reports for a ciphertext that does not decode.
inline constexpr std::string_view kCorruptRtcSignal = "Повреждённый WebRTC signal";

// The payload's reader takes the whole value before it chooses the variant: it reads the tag
// and sets every other member (or array element) aside, then reads the variant from them.
template <>
struct Codec<RtcSignalPayload> {
  static bool read(JsonReader& r, RtcSignalPayload& out);
  static void write(JsonWriter& w, const RtcSignalPayload& v);
};

// What the program sends on the signalling socket. Written only; `type` and `version` keep
// the values the program sends.
struct OutgoingRtcSignal {
  std::string type{"webrtc"};
  std::uint8_t version = 1;
  Uuid call_id;
  Uuid conversation_id;
  Uuid target_device_id;
  RtcSignalPayload payload;
};

std::string write_outgoing_rtc_signal(const OutgoingRtcSignal& signal);

// What the program receives on the signalling socket.
struct RtcSignalEnvelope {
  std::string type;
  std::uint8_t version = 0;
  Uuid call_id;
  Uuid conversation_id;
  Uuid sender_device_id;
  Uuid target_device_id;
  RtcSignalPayload payload;

  static constexpr bool read_only = true;
  friend bool operator==(const RtcSignalEnvelope&, const RtcSignalEnvelope&) = default;
  static constexpr auto wire() {
    using E = RtcSignalEnvelope;
    return record<E>(
        "RtcSignalEnvelope", required("type", &E::type), required("version", &E::version),
        required("call_id", &E::call_id), required("conversation_id", &E::conversation_id),
        required("sender_device_id", &E::sender_device_id),
        required("target_device_id", &E::target_device_id), required("payload", &E::payload));
  }
};

// One STUN or TURN server. Its array form always carries all three elements.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;

  static constexpr bool read_only = true;
  friend bool operator==(const IceServer&, const IceServer&) = default;
  static constexpr auto wire() {
    return record<IceServer>(
        "IceServer", required("urls", &IceServer::urls),
        optional("username", &IceServer::username, Emit::null_if_absent).required_in_array(),
        optional("credential", &IceServer::credential, Emit::null_if_absent).required_in_array());
  }
};

// The reply of GET "/v1/calls/ice-config".
struct IceConfigResponse {
  std::vector<IceServer> ice_servers;
  std::uint64_t ttl_seconds = 0;

  static constexpr bool read_only = true;
  friend bool operator==(const IceConfigResponse&, const IceConfigResponse&) = default;
  static constexpr auto wire() {
    return record<IceConfigResponse>("IceConfigResponse",
                                     required("ice_servers", &IceConfigResponse::ice_servers),
                                     required("ttl_seconds", &IceConfigResponse::ttl_seconds));
  }
};

}  // namespace zb::wire
