/*
 * Reads and writes the RTC signal payload and applies the time and identity rules for call offers
 * and controls. A payload may arrive as an object with a `kind` member or as an array whose first
 * element is the tag; the remaining parts are held as generic values and converted once the
 * container is closed. Writing uses the object form only.
 */
#include "zb/wire/records/voice_and_call.hpp"

#include <fmt/format.h>

#include <utility>

#include "zb/base/saturating.hpp"

namespace zb::wire {
namespace {

// The variant tags of RtcSignalPayload, so that an unknown tag is worded like an unknown
// enumeration text.
enum class SignalKind { opaque };

}  // namespace

// A specialisation has to sit in the template's own namespace, not in the unnamed one, which is
// why that is closed and reopened around it. It must also come before read_tag, whose calls use
// it.
template <>
struct EnumTexts<SignalKind> {
  static constexpr std::string_view name = "RtcSignalPayload";
  static constexpr std::array<std::pair<std::string_view, SignalKind>, 1> texts{{
      {"opaque", SignalKind::opaque},
  }};
};

namespace {

// The tag must be a JSON string naming a variant.
bool read_tag(JsonReader& r, SignalKind& kind) {
  if (r.peek() != '"') return r.fail_invalid_type("a string naming the variant");
  // The reference borrows the reader's own buffer, so the text is finished with before anything
  // more is read.
  std::string& text = r.key_buffer();
  if (!r.read_string(text)) return false;
  const auto found = enum_from_text<SignalKind>(text);
  if (!found) return r.fail(FailureKind::unknown_text, unknown_enum_text<SignalKind>(text));
  kind = *found;
  return true;
}

// The opaque variant from the members set aside in object form: `ciphertext` once, as text.
bool opaque_from_members(JsonReader& r, std::vector<std::pair<std::string, Value>>& members,
                         RtcSignalPayload::Opaque& out) {
  bool seen = false;
  for (auto& [key, value] : members) {
    // Other keys are ignored, though their values had to be well-formed to get this far.
    if (key != "ciphertext") continue;
    // Repeats can be noticed because the members are kept in a vector; a Value::Object would have
    // kept just the last one.
    if (seen) return r.fail(FailureKind::duplicate_key, "duplicate key `ciphertext`");
    auto* text = value.get_if<std::string>();
    if (text == nullptr) {
      return r.fail(FailureKind::invalid_type,
                    fmt::format("invalid type: {}, expected a string", value.describe()));
    }
    out.ciphertext = std::move(*text);
    seen = true;
  }
  if (!seen) return r.fail(FailureKind::missing_key, "missing key `ciphertext`");
  return true;
}

// The opaque variant from the elements after the tag in array form: exactly the ciphertext.
bool opaque_from_elements(JsonReader& r, std::vector<Value>& elements,
                          RtcSignalPayload::Opaque& out) {
  // The tag is not counted: `["opaque","x"]` arrives here with one element, and `["opaque"]` fails
  // with length 0.
  if (elements.size() != 1) {
    return r.fail(FailureKind::invalid_length, fmt::format("invalid length {}, expected {}",
                                                           elements.size(), kOpaqueSignalShape));
  }
  auto* text = elements.front().get_if<std::string>();
  if (text == nullptr) {
    return r.fail(FailureKind::invalid_type,
                  fmt::format("invalid type: {}, expected a string", elements.front().describe()));
  }
  out.ciphertext = std::move(*text);
  return true;
}

bool read_payload_object(JsonReader& r, RtcSignalPayload& out) {
  if (!r.enter()) return false;
  r.advance();
  bool tagged = false;
  SignalKind kind = SignalKind::opaque;
  // `kind` may stand anywhere in the object, so the other members wait here until the closing
  // brace.
  std::vector<std::pair<std::string, Value>> members;
  if (r.peek() == '}') {
    r.advance();
  } else {
    for (;;) {
      // The next character is known not to be a quote, so expect() is called for the failure it
      // records.
      if (r.peek() != '"') return r.expect('"', "a string key");
      std::string key;
      if (!r.read_string(key) || !r.expect(':', "`:`")) return false;
      if (key == "kind") {
        // Refused before the second value is read, even if it would repeat the same tag.
        if (tagged) return r.fail(FailureKind::duplicate_key, "duplicate key `kind`");
        tagged = true;
        if (!read_tag(r, kind)) return false;
      } else {
        Value value;
        if (!read_value(r, value)) return false;
        members.emplace_back(std::move(key), std::move(value));
      }
      if (r.peek() == '}') {
        r.advance();
        break;
      }
      if (!r.expect(',', "`,` or `}`")) return false;
      // The key test at the top of the loop would stop on this brace too; checking here gives the
      // failure its own wording.
      if (r.peek() == '}') return r.fail(FailureKind::syntax, "trailing comma before `}`");
    }
  }
  r.leave();
  // Tested after the whole object is read, so a syntax error further on is reported in preference
  // to a missing `kind`.
  if (!tagged) return r.fail(FailureKind::missing_key, "missing key `kind`");
  RtcSignalPayload::Opaque opaque;
  if (!opaque_from_members(r, members, opaque)) return false;
  out.variant = std::move(opaque);
  return true;
}

bool read_payload_array(JsonReader& r, RtcSignalPayload& out) {
  if (!r.enter()) return false;
  r.advance();
  if (r.peek() == ']') {
    r.advance();
    r.leave();
    return r.fail(FailureKind::missing_key, "missing key `kind`");
  }
  SignalKind kind = SignalKind::opaque;
  if (!read_tag(r, kind)) return false;
  std::vector<Value> elements;
  // The tag was the first element, so each pass begins with the comma before the next one.
  while (r.peek() != ']') {
    if (!r.expect(',', "`,` or `]`")) return false;
    if (r.peek() == ']') return r.fail(FailureKind::syntax, "trailing comma before `]`");
    Value value;
    if (!read_value(r, value)) return false;
    elements.push_back(std::move(value));
  }
  r.advance();
  r.leave();
  RtcSignalPayload::Opaque opaque;
  if (!opaque_from_elements(r, elements, opaque)) return false;
  // `out` is assigned only after all checks pass; a failed read leaves it as it was.
  out.variant = std::move(opaque);
  return true;
}

}  // namespace

std::string write_voice_note_content(const VoiceNoteContent& content) {
  return write(content);
}

// Near the top of the 64-bit range the sum stays at the maximum instead of overflowing.
std::int64_t call_offer_expiry(std::int64_t issued_at_ms) {
  return saturating_add(issued_at_ms, kCallOfferLifetimeMs);
}

// The expiry is exclusive: an offer expiring at 5000 can be live at 4999 but not at 5000. An issue
// time ahead of `now_ms` is accepted up to and including the clock skew. The last test stops an
// offer from claiming a longer life than call_offer_expiry would grant, and a life of exactly that
// length passes.
bool call_offer_is_live(const CallOfferContent& offer, std::int64_t now_ms) {
  return offer.version == 1 &&
         offer.issued_at_ms <= saturating_add(now_ms, kCallOfferClockSkewMs) &&
         now_ms < offer.expires_at_ms &&
         saturating_sub(offer.expires_at_ms, offer.issued_at_ms) <= kCallOfferLifetimeMs;
}

void write_call_offer_content(std::string& out, const CallOfferContent& offer) {
  write_to(out, offer);
}

std::string_view call_control_content_kind(CallControlAction action) {
  switch (action) {
    case CallControlAction::answer:
      return "call_answer";
    case CallControlAction::reject:
      return "call_reject";
    case CallControlAction::hangup:
      return "call_hangup";
  }
  // Reached only for a value outside the enumeration, which gives an empty view. With no default
  // case, compilers can warn when a new action is left out.
  return {};
}

// Both identifiers must match; the same call id in another conversation does not count.
bool call_control_refers_to(const CallControlContent& control, const CallOfferContent& offer) {
  return control.call_id == offer.call_id && control.conversation_id == offer.conversation_id;
}

void write_call_control_content(std::string& out, const CallControlContent& control) {
  write_to(out, control);
}

bool Codec<RtcSignalPayload>::read(JsonReader& r, RtcSignalPayload& out) {
  const int c = r.peek();
  if (c == '{') return read_payload_object(r, out);
  if (c == '[') return read_payload_array(r, out);
  return r.fail_invalid_type(kRtcSignalPayloadExpectation);
}

void Codec<RtcSignalPayload>::write(JsonWriter& w, const RtcSignalPayload& v) {
  // The visitor handles Opaque alone, so adding an alternative to the variant fails to compile
  // until it is given an output form.
  std::visit(
      [&w](const RtcSignalPayload::Opaque& opaque) {
        w.raw('{');
        w.key("kind");
        w.string(enum_text(SignalKind::opaque));
        w.raw(',');
        w.key("ciphertext");
        w.string(opaque.ciphertext);
        w.raw('}');
      },
      v.variant);
}

namespace {

// The keys of the outgoing signal, declared here only: the program never reads one.
struct OutgoingRtcSignalWire : OutgoingRtcSignal {
  static constexpr auto wire() {
    using S = OutgoingRtcSignal;
    return record<OutgoingRtcSignalWire>(
        "OutgoingRtcSignal", required("type", &S::type), required("version", &S::version),
        required("call_id", &S::call_id), required("conversation_id", &S::conversation_id),
        required("target_device_id", &S::target_device_id), required("payload", &S::payload));
  }
};

}  // namespace

std::string write_outgoing_rtc_signal(const OutgoingRtcSignal& signal) {
  return write(OutgoingRtcSignalWire{signal});
}

}  // namespace zb::wire
