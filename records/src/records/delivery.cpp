/*
 * Builds the JSON of delivery requests and reads the boundary from a revocation reply. Text bodies
 * go through record descriptions and the shared writer, while the event submission is assembled as
 * a generic Value from its rosters and envelopes. The two upload types gain their keys through
 * local derived types, so the public types carry no wire description here.
 */
#include "zb/wire/records/delivery.hpp"

namespace zb::wire {
namespace {

// The keys of the two upload bodies, declared here only: the program never reads them.
struct KeyBundleUploadWire : KeyBundleUpload {
  static constexpr auto wire() {
    return record<KeyBundleUploadWire>("KeyBundleUpload",
                                       required("key_bundle", &KeyBundleUpload::key_bundle));
  }
};

struct ConversationCiphertextBodyWire : ConversationCiphertextBody {
  static constexpr auto wire() {
    using B = ConversationCiphertextBody;
    // The members belong to the base, so the pointers name it, while the record is tied to the
    // derived type that gets written.
    return record<ConversationCiphertextBodyWire>("ConversationCiphertextBody",
                                                  required("conversation_id", &B::conversation_id),
                                                  required("ciphertext", &B::ciphertext));
  }
};

}  // namespace

void write_outbox_payload(std::string& out, const V2OutboxPayload& payload) {
  write_to(out, payload);
}

Value roster_to_json_value(const V2EventRoster& roster) {
  return Value::Object{
      {"account_id", Value(roster.account_id.to_string())},
      {"sequence", Value(roster.sequence)},
      {"head_hash", Value(roster.head_hash)},
      {"revocation_epoch", Value(roster.revocation_epoch)},
  };
}

Value envelope_to_json_value(const V2EventEnvelope& envelope) {
  return Value::Object{
      {"recipient_device_id", Value(envelope.recipient_device_id.to_string())},
      {"ciphertext", Value(envelope.ciphertext)},
  };
}

// Empty lists still appear, as empty arrays. The event kind is a constant, not taken from the
// payload.
Value event_submission_body(const Uuid& client_event_id, const Uuid& conversation_id,
                            const V2OutboxPayload& payload) {
  Value::Array rosters;
  rosters.reserve(payload.rosters.size());
  for (const auto& roster : payload.rosters) rosters.push_back(roster_to_json_value(roster));
  Value::Array envelopes;
  envelopes.reserve(payload.envelopes.size());
  for (const auto& envelope : payload.envelopes)
    envelopes.push_back(envelope_to_json_value(envelope));
  return Value::Object{
      {"client_event_id", Value(client_event_id.to_string())},
      {"conversation_id", Value(conversation_id.to_string())},
      {"envelopes", Value(std::move(envelopes))},
      {"event_kind", Value(std::string(kDirectEventKind))},
      {"rosters", Value(std::move(rosters))},
  };
}

// Copies the text byte for byte without parsing it, so malformed JSON isn't noticed here.
KeyBundleUpload KeyBundleUpload::of_bundle_text(std::string_view bundle_json) {
  return KeyBundleUpload{std::vector<std::uint8_t>(bundle_json.begin(), bundle_json.end())};
}

std::string write_key_bundle_upload(const KeyBundleUpload& upload) {
  // Copies the upload into the derived type, since the caller's object is const.
  return write(KeyBundleUploadWire{upload});
}

std::string write_conversation_ciphertext_body(ConversationCiphertextBody body) {
  // Base64 never needs escaping: the text is the ciphertext plus the keys and the identifier.
  constexpr std::size_t kFrame = 96;
  std::string out;
  // Reserves before body is moved from below, while its size is still known. With a 36-character
  // identifier the frame takes 74 bytes, so 96 leaves room and the string needn't grow.
  out.reserve(body.ciphertext.size() + kFrame);
  write_to(out, ConversationCiphertextBodyWire{std::move(body)});
  return out;
}

ReadResult<RevocationBoundary> read_revocation_boundary_from_value(Value&& value) {
  return read_from_value<RevocationBoundary>(std::move(value));
}

// Consumes the boundary inside the reply, so the reply must not be used for it again.
Result<RevocationBoundary> revocation_reply_boundary(Value&& reply) {
  Value* boundary = reply.find("boundary");
  // A missing boundary and a null one count as the same omission, reported apart from a boundary
  // that fails to decode.
  if (boundary == nullptr || boundary->is_null())
    return zb::fail(std::string(kRevocationBoundaryOmitted));
  return in_context(read_revocation_boundary_from_value(std::move(*boundary)),
                    kDecodeRevocationBoundary);
}

}  // namespace zb::wire
