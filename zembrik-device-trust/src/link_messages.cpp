/*
 * Encodes and decodes the link messages and the frames that carry them. On the way out, a message
 * gets a header with version, link id, transcript hash and type, then its body, and the result
 * becomes the payload of a frame with its own type, sequence number and length. On the way in,
 * decode_transport_frame must come first, because it alone compares the link context;
 * decode_link_message then skips those bytes and reads the body. The body writers, read_body and
 * link_message_size describe the same layouts and must change together.
 */
#include "zb/device_trust/link_messages.hpp"

#include <type_traits>
#include <variant>

#include "byte_codec.hpp"

namespace zb::device_trust {
namespace {

constexpr std::uint16_t kVersion = 1;
constexpr auto kInvalid = DeviceTrustError::InvalidCanonicalObject;

bool is_message_type(std::uint8_t type) { return type >= 1 && type <= 6; }

// The body writers, one per message type.
void write_body(detail::ByteWriter& w, const BootstrapCredentialMessage& m) {
  w.bytes(m.credential.bytes).u64(m.expires_at_ms);
}
void write_body(detail::ByteWriter& w, const BootstrapAckMessage& m) { w.bytes(m.credential_digest); }
void write_body(detail::ByteWriter& w, const IssuerKeySetupMessage& m) {
  w.bytes(m.key_setup_value).bytes(m.issuer_proof);
}
void write_body(detail::ByteWriter& w, const TargetKeySetupMessage& m) {
  w.bytes(m.key_setup_value).bytes(m.target_proof);
}
void write_body(detail::ByteWriter& w, const KeySetupConfirmMessage& m) {
  w.bytes(m.target_bundle_hash).bytes(m.head_hash).u64(m.admit_sequence);
}
void write_body(detail::ByteWriter& w, const LinkStatusMessage& m) {
  w.u64(m.first).bytes(m.value).u64(m.second);
}

// Only a type-6 message has a rule on its values; the others are written as they are.
bool rule_holds(const auto&) { return true; }
// Status 1 leaves `second` free, while a status of 0 or above 4 is refused.
bool rule_holds(const LinkStatusMessage& m) {
  if (m.status == 1) return m.first != 0 && !is_all_zero(m.value);
  if (m.status >= 2 && m.status <= 4) return m.first == 0 && is_all_zero(m.value) && m.second == 0;
  return false;
}

LinkMessage read_body(std::uint8_t type, detail::ByteReader& r) {
  switch (type) {
    case BootstrapCredentialMessage::type: {
      BootstrapCredentialMessage m;
      r.read_into(m.credential.bytes);
      m.expires_at_ms = r.u64();
      return m;
    }
    case BootstrapAckMessage::type:
      return BootstrapAckMessage{r.array<32>()};
    case IssuerKeySetupMessage::type: {
      IssuerKeySetupMessage m;
      m.key_setup_value = r.array<32>();
      m.issuer_proof = r.array<32>();
      return m;
    }
    case TargetKeySetupMessage::type: {
      TargetKeySetupMessage m;
      m.key_setup_value = r.array<32>();
      m.target_proof = r.array<32>();
      return m;
    }
    default: {  // KeySetupConfirmMessage::type; the caller has checked the range
      KeySetupConfirmMessage m;
      m.target_bundle_hash = r.array<32>();
      m.head_hash = r.array<32>();
      m.admit_sequence = r.u64();
      return m;
    }
  }
}

}  // namespace

// Each size is the 51-byte header plus the fields that write_body emits, so type 5 is 51 + 32 + 32
// + 8 = 123. A size set too small makes ByteWriter abort, and one set too large leaves zero bytes
// at the end.
std::size_t link_message_size(std::uint8_t type) {
  switch (type) {
    case BootstrapCredentialMessage::type:
      return kLinkMessageHeaderSize + 40;
    case BootstrapAckMessage::type:
      return kLinkMessageHeaderSize + 32;
    case IssuerKeySetupMessage::type:
    case TargetKeySetupMessage::type:
      return kLinkMessageHeaderSize + 64;
    case KeySetupConfirmMessage::type:
      return kLinkMessageHeaderSize + 72;
    case LinkStatusMessage::type:
      // 8 + 32 + 8 bytes; the status has no place in the body.
      return kLinkMessageHeaderSize + 48;
    default:
      return 0;
  }
}

TrustResult<SecureBytes> encode_link_message(const LinkMessage& message, const Uuid& link_id,
                                             const Digest32& transcript_hash) {
  return std::visit(
      [&](const auto& body) -> TrustResult<SecureBytes> {
        using Message = std::decay_t<decltype(body)>;
        if (!rule_holds(body)) return refuse(kInvalid);
        SecureBytes out(link_message_size(Message::type));
        detail::ByteWriter writer(out.span());
        writer.u16(kVersion).uuid(link_id).bytes(transcript_hash).u8(Message::type);
        write_body(writer, body);
        return out;
      },
      message);
}

TrustResult<LinkMessage> decode_link_message(ByteView payload) {
  detail::ByteReader reader(payload);
  // Reads past the end yield zeros instead of failing at once, so the values count only after the
  // ok() test below.
  const std::uint16_t version = reader.u16();
  reader.skip(16 + 32);  // the context, checked by the frame reader
  const std::uint8_t type = reader.u8();
  if (!reader.ok() || version != kVersion || type < 1 || type > 5 ||
      payload.size() < link_message_size(type)) {
    return refuse(kInvalid);
  }
  LinkMessage message = read_body(type, reader);
  if (!reader.ok()) return refuse(kInvalid);
  return message;
}

TrustResult<SecureBytes> encode_transport_frame(std::uint8_t type, std::uint64_t sequence,
                                                ByteView payload) {
  // The payload limit also keeps the cast to a 32-bit length lossless. The payload's own type byte
  // and context are not compared with the arguments here.
  if (!is_message_type(type) || sequence == 0 || payload.size() > TransportFrame::max_payload) {
    return refuse(kInvalid);
  }
  SecureBytes out(TransportFrame::header_size + payload.size());
  detail::ByteWriter(out.span())
      .u8(type)
      .u64(sequence)
      .u32(static_cast<std::uint32_t>(payload.size()))
      .bytes(payload);
  return out;
}

TrustResult<ByteView> decode_transport_frame(std::uint8_t expected_type,
                                             std::uint64_t expected_sequence, const Uuid& link_id,
                                             const Digest32& transcript_hash, ByteView frame) {
  // The 64-byte minimum guarantees 13 header bytes and a 51-byte message header, so the reads
  // below cannot run short and the type byte at payload offset 50 exists.
  if (!is_message_type(expected_type) || expected_sequence == 0 ||
      frame.size() < TransportFrame::min_size || frame.size() > TransportFrame::max_size) {
    return refuse(kInvalid);
  }
  detail::ByteReader header(frame);
  const std::uint8_t frame_type = header.u8();
  const std::uint64_t sequence = header.u64();
  const std::uint32_t length = header.u32();
  if (sequence != expected_sequence) return refuse(kInvalid);
  // The length must cover the rest of the frame exactly: an 83-byte type 2 message travels in a
  // 96-byte frame, and one extra byte is refused.
  if (length != frame.size() - TransportFrame::header_size) return refuse(kInvalid);

  const ByteView payload = frame.subspan(TransportFrame::header_size);
  // The type is stored twice, in the frame and in the message, and both copies must match the
  // expected one.
  if (frame_type != expected_type || payload[kLinkMessageTypeOffset] != expected_type) {
    return refuse(DeviceTrustError::FrameTypeMismatch);
  }
  detail::ByteReader context(payload);
  // Each test advances the reader, so the order must follow the layout: 2 version bytes, 16 of
  // link id, 32 of hash.
  if (context.u16() != kVersion || !context.expect(link_id.bytes) || !context.expect(transcript_hash)) {
    return refuse(DeviceTrustError::FrameContextMismatch);
  }
  // The callers read the body at its fixed offsets, so a payload too short for its type is
  // refused here rather than read past its end.
  if (payload.size() < link_message_size(expected_type)) return refuse(kInvalid);
  return payload;
}

}  // namespace zb::device_trust
