/*
 * Offers the same bytes to each binary reader in turn and demands that whatever a reader accepts
 * encodes to those bytes again. Records of exact size share one template, while link messages and
 * transport frames need the link's context to be encoded or decoded, so that context is taken from
 * the input itself. A frame that passes hands its payload on to the link message check.
 */
#include "trust_input.hpp"

#include <algorithm>
#include <span>

#include "zb/device_trust/link_messages.hpp"
#include "zb/device_trust/link_objects.hpp"
#include "zb/device_trust/transition.hpp"

namespace zb::fuzz {
namespace {

using namespace zb::device_trust;

// Passing both ends makes views of different length unequal, with no read past the shorter one.
bool same(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// An exact-size reader must accept only what its writer produces for the decoded record.
template <class Decode, class Encode>
std::optional<std::string> exact_round_trip(const char* name, ByteView input, Decode decode,
                                            Encode encode) {
  const auto decoded = decode(input);
  if (decoded && !same(encode(*decoded), input)) return std::string(name) + " does not re-encode";
  return std::nullopt;
}

// A payload's own context and type, so that a frame can be read as the one expected next.
struct Context {
  Uuid link_id;
  Digest32 transcript_hash{};
};

// The link id is read from bytes 2 to 17 and the transcript hash from bytes 18 to 49, hence the
// 50. A shorter message gets a default context, and the decoder is left to judge it.
Context context_of(ByteView message) {
  Context context;
  if (message.size() >= 50) {
    std::copy_n(message.begin() + 2, 16, context.link_id.bytes.begin());
    std::copy_n(message.begin() + 18, 32, context.transcript_hash.begin());
  }
  return context;
}

std::optional<std::string> check_link_message(ByteView payload) {
  const auto message = decode_link_message(payload);
  if (!message) return std::nullopt;
  const Context context = context_of(payload);
  const auto encoded = encode_link_message(*message, context.link_id, context.transcript_hash);
  if (!encoded) return "accepted link message does not encode";
  // The payload may go on after the message, so only its beginning is compared. The size test must
  // come first, because first() requires a count within the view.
  if (encoded->size() > payload.size() || !same(encoded->span(), payload.first(encoded->size()))) {
    return "link message does not re-encode to its payload";
  }
  return std::nullopt;
}

std::optional<std::string> check_frame(ByteView frame) {
  if (frame.size() < TransportFrame::header_size) return std::nullopt;
  const std::uint8_t type = frame[0];
  std::uint64_t sequence = 0;
  // The sequence is big-endian: if the last two of its eight bytes are 01 02 and the others zero,
  // it is 258.
  for (std::size_t i = 1; i < 9; ++i) sequence = (sequence << 8) | frame[i];
  const Context context = context_of(frame.subspan(TransportFrame::header_size));
  const auto payload = decode_transport_frame(type, sequence, context.link_id, context.transcript_hash, frame);
  if (!payload) return std::nullopt;
  // Pointers are compared as well as sizes, because the payload must be a view into the frame and
  // not a copy of it.
  if (payload->data() != frame.data() + TransportFrame::header_size ||
      payload->size() != frame.size() - TransportFrame::header_size) {
    return "frame payload is not the frame's tail";
  }
  if (payload->size() < link_message_size(type)) return "frame payload is shorter than its type";
  const auto rebuilt = encode_transport_frame(type, sequence, *payload);
  if (!rebuilt || !same(rebuilt->span(), frame)) return "accepted frame does not re-encode";
  return check_link_message(*payload);
}

}  // namespace

std::optional<std::string> check_trust_input(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  if (auto v = exact_round_trip("transition", input, decode_trust_transition, encode_trust_transition)) {
    return v;
  }
  // Re-encoding alone would not notice a transition whose fields contradict each other, so the
  // shape rules are tested separately.
  if (const auto transition = decode_trust_transition(input); transition && !check_transition_shape(*transition)) {
    return "decoded transition breaks its shape rules";
  }
  if (auto v = exact_round_trip("device bundle", input, decode_device_bundle, encode_device_bundle)) return v;
  if (auto v = exact_round_trip("issuer hello", input, decode_issuer_hello, encode_issuer_hello)) return v;
  if (auto v = exact_round_trip("target hello", input, decode_target_hello, encode_target_hello)) return v;
  if (auto v = check_link_message(input)) return v;
  return check_frame(input);
}

}  // namespace zb::fuzz
