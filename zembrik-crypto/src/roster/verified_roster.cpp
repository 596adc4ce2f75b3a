/*
 * Reads and writes the verified roster as JSON through codecs for its byte arrays, device map and
 * fingerprint set. The two functions at the end start the work, and the wire layer reaches these
 * codecs through the roster's fields. Readers return false after recording an error in the reader,
 * and the output may then be partly filled, so it must not be used.
 */
#include "zb/crypto/roster/verified_roster.hpp"

#include <fmt/format.h>

namespace zb::wire {

namespace {

// Reads the elements of an array one by one with `read_element`, which is called at the
// start of each element.
template <class ReadElement>
bool read_array_elements(JsonReader& r, std::string_view expected, ReadElement&& read_element) {
  if (r.peek() != '[') return r.fail_invalid_type(expected);
  if (!r.enter()) return false;
  r.advance();
  // The empty array is handled apart, because the loop below expects an element first.
  if (r.peek() == ']') {
    r.advance();
    r.leave();
    return true;
  }
  for (;;) {
    if (!read_element()) return false;
    if (r.peek() == ']') break;
    if (!r.expect(',', "`,` or `]`")) return false;
    // Checked right after the comma, so "[1,]" gets this message instead of a confusing one from
    // the element reader.
    if (r.peek() == ']') return r.fail(FailureKind::syntax, "trailing comma before `]`");
  }
  r.advance();
  r.leave();
  return true;
}

}  // namespace

bool Codec<crypto::Bytes32>::read(JsonReader& r, crypto::Bytes32& out) {
  std::size_t count = 0;
  const bool read = read_array_elements(r, "an array of 32 bytes", [&] {
    std::uint8_t byte = 0;
    if (!Codec<std::uint8_t>::read(r, byte)) return false;
    // Surplus elements are counted but not stored. An array of 40 numbers thus stays within the 32
    // bytes and is still reported as length 40.
    if (count < out.size()) out[count] = byte;
    ++count;
    return true;
  });
  if (!read) return false;
  if (count != out.size()) {
    return r.fail(FailureKind::invalid_length,
                  fmt::format("invalid length {}, expected an array of 32 bytes", count));
  }
  return true;
}

void Codec<crypto::Bytes32>::write(JsonWriter& w, const crypto::Bytes32& v) {
  w.raw('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) w.raw(',');
    w.unsigned_int(v[i]);
  }
  w.raw(']');
}

bool Codec<crypto::DeviceMap>::read(JsonReader& r, crypto::DeviceMap& out) {
  // Entries left from an earlier use of the map would otherwise mix with those read now.
  out.clear();
  if (r.peek() != '{') return r.fail_invalid_type("a map of devices");
  if (!r.enter()) return false;
  r.advance();
  if (r.peek() == '}') {
    r.advance();
    r.leave();
    return true;
  }
  std::string name;
  for (;;) {
    // The next character is known not to be a quote, so expect serves here to record the error and
    // return false.
    if (r.peek() != '"') return r.expect('"', "a string key");
    if (!r.read_string(name) || !r.expect(':', "`:`")) return false;
    const auto id = Uuid::parse(name);
    if (!id) return r.fail(FailureKind::uuid, "invalid UUID: " + id.error().cause());
    crypto::VerifiedDevice device;
    if (!Codec<crypto::VerifiedDevice>::read(r, device)) return false;
    // If an id occurs twice, the later device replaces the earlier one without an error.
    out.insert_or_assign(*id, device);
    if (r.peek() == '}') break;
    if (!r.expect(',', "`,` or `}`")) return false;
    if (r.peek() == '}') return r.fail(FailureKind::syntax, "trailing comma before `}`");
  }
  r.advance();
  r.leave();
  return true;
}

void Codec<crypto::DeviceMap>::write(JsonWriter& w, const crypto::DeviceMap& v) {
  w.raw('{');
  bool first = true;
  for (const auto& [id, device] : v) {
    if (!first) w.raw(',');
    first = false;
    w.key(id.to_string());
    Codec<crypto::VerifiedDevice>::write(w, device);
  }
  w.raw('}');
}

bool Codec<crypto::FingerprintSet>::read(JsonReader& r, crypto::FingerprintSet& out) {
  out.clear();
  return read_array_elements(r, "an array of fingerprints", [&] {
    crypto::Bytes32 fingerprint{};
    if (!Codec<crypto::Bytes32>::read(r, fingerprint)) return false;
    // Repeated fingerprints collapse into one, so the set may be smaller than the array.
    out.insert(fingerprint);
    return true;
  });
}

void Codec<crypto::FingerprintSet>::write(JsonWriter& w, const crypto::FingerprintSet& v) {
  w.raw('[');
  bool first = true;
  for (const auto& fingerprint : v) {
    if (!first) w.raw(',');
    first = false;
    Codec<crypto::Bytes32>::write(w, fingerprint);
  }
  w.raw(']');
}

}  // namespace zb::wire

namespace zb::crypto {

std::string write_verified_roster_json(const VerifiedRoster& roster) {
  std::string out;
  // Just a starting capacity that saves early reallocations; longer rosters still grow the string.
  out.reserve(128);
  wire::write_to(out, roster);
  return out;
}

wire::ReadResult<VerifiedRoster> read_verified_roster_json(std::string_view text) {
  return wire::read<VerifiedRoster>(text);
}

}  // namespace zb::crypto
