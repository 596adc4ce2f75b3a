/*
 * Writes and reads the manual link code, a typed text that carries an origin, two ids and a
 * 32-byte capability. Formatting packs the fields into bytes and spells them in dashed Base32
 * groups. Parsing reverses this, checks lengths before reading at offsets, and finally formats the
 * parsed fields again to compare the result with the input. Both directions share the layout of
 * binary_form, so a change there must be matched by the offsets in parse_manual_link_code.
 */
#include "zb/multi_device/manual_link_code.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "zb/base/utf8.hpp"
#include "zb/device_trust/origin.hpp"

namespace zb::multi_device {
namespace {

using device_trust::SecureBytes;

constexpr std::string_view kPrefix = "MD1-";
// The position of a character is its 5-bit value. I, L, O and U are absent, so the formatter never
// writes them.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kGroupSize = 4;
// Version, origin length, then account id, link id and capability around the origin.
constexpr std::size_t kFixedBytes = 2 + 2 + 16 + 16 + 32;

// Wipes a text that held secret material when the scope ends.
class WipeOnExit {
 public:
  // Keeps a reference, so the text must outlive this object: declare it after the string, as
  // locals are destroyed in reverse order.
  explicit WipeOnExit(std::string& text) : text_(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { device_trust::secure_wipe(text_); }

 private:
  std::string& text_;
};

SecureBytes binary_form(std::string_view origin, const Uuid& account_id, const Uuid& link_id,
                        const device_trust::Secret32& capability) {
  SecureBytes out(kFixedBytes + origin.size());
  auto at = out.span().begin();
  // Both numbers are written high byte first, as read_u16 expects. The origin length comes before
  // the origin because it is the one field of variable size.
  for (const std::uint16_t value : {kVersion, static_cast<std::uint16_t>(origin.size())}) {
    *at++ = static_cast<std::uint8_t>(value >> 8);
    *at++ = static_cast<std::uint8_t>(value);
  }
  at = std::copy(origin.begin(), origin.end(), at);
  at = std::copy(account_id.bytes.begin(), account_id.bytes.end(), at);
  at = std::copy(link_id.bytes.begin(), link_id.bytes.end(), at);
  std::copy(capability.bytes.begin(), capability.bytes.end(), at);
  return out;
}

// Crockford Base32 of the bytes, most significant bit first, the last value filled with zero
// bits, in groups of four joined by "-". The text is reserved at its final size, so no partial
// copy of it is left behind by a reallocation.
std::string grouped_base32(std::span<const std::uint8_t> bytes) {
  // Rounds up to whole characters. An origin of 20 bytes gives 88 bytes or 704 bits, hence 141
  // characters and 35 dashes, 180 with the prefix.
  const std::size_t characters = (bytes.size() * 8 + 4) / 5;
  const std::size_t dashes = characters == 0 ? 0 : (characters - 1) / kGroupSize;
  std::string text;
  text.reserve(kPrefix.size() + characters + dashes);
  text += kPrefix;
  std::uint32_t bits = 0;
  int bit_count = 0;
  std::size_t written = 0;
  auto put = [&](std::uint32_t value) {
    // The dash goes in before a new group rather than after a full one, so the text never ends in
    // a dash.
    if (written > 0 && written % kGroupSize == 0) text += '-';
    text += kAlphabet[value & 0x1f];
    ++written;
  };
  for (const std::uint8_t byte : bytes) {
    bits = (bits << 8) | byte;
    bit_count += 8;
    while (bit_count >= 5) {
      bit_count -= 5;
      put(bits >> bit_count);
    }
    // Drops the bits already written and keeps at most four for the next byte. The version bytes 0
    // and 1 yield 000 with a single 1 bit left over, which begins the fourth character.
    bits &= (1u << bit_count) - 1;
  }
  if (bit_count > 0) put(bits << (5 - bit_count));
  return text;
}

// The value of one code character, with the aliases O for 0 and I, L for 1; -1 for any other
// character.
int base32_value(char c) {
  if (c == 'O') return 0;
  if (c == 'I' || c == 'L') return 1;
  const std::size_t position = kAlphabet.find(c);
  return position == std::string_view::npos ? -1 : static_cast<int>(position);
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::uint16_t read_u16(const SecureBytes& bytes, std::size_t offset) {
  return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

Uuid read_uuid(const SecureBytes& bytes, std::size_t offset) {
  Uuid id;
  std::copy_n(bytes.data() + offset, id.bytes.size(), id.bytes.begin());
  return id;
}

// The characters after the prefix with the dashes removed and the letters in upper case.
SecureBytes normalised_body(std::string_view text) {
  // The text must start with the prefix; the parser checks that before calling this.
  const std::string_view body = text.substr(kPrefix.size());
  SecureBytes out(static_cast<std::size_t>(std::count_if(body.begin(), body.end(),
                                                          [](char c) { return c != '-'; })));
  std::size_t n = 0;
  for (const char c : body) {
    if (c != '-') out[n++] = static_cast<std::uint8_t>(ascii_upper(c));
  }
  return out;
}

}  // namespace

Result<std::string> format_manual_link_code(std::string_view origin, const Uuid& account_id,
                                            const Uuid& link_id,
                                            const device_trust::Secret32& capability) {
  if (auto canonical = device_trust::check_canonical_origin(origin); !canonical) {
    return std::unexpected(device_trust::to_error(canonical.error()));
  }
  return grouped_base32(binary_form(origin, account_id, link_id, capability).span());
}

Result<ManualLinkCode> parse_manual_link_code(std::string_view text) {
  if (!text.starts_with(kPrefix)) return fail("unsupported manual link code version");
  const SecureBytes characters = normalised_body(text);

  // Rounds down, since each byte needs eight full bits: 141 characters hold 705 bits and give 88
  // bytes, with one filler bit left. The loop writes a byte exactly when eight bits are there, so
  // it cannot run past this size.
  SecureBytes bytes(characters.size() * 5 / 8);
  std::size_t length = 0;
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (const std::uint8_t c : characters.span()) {
    const int value = base32_value(static_cast<char>(c));
    if (value < 0) return fail("invalid Crockford Base32 character");
    bits = (bits << 5) | static_cast<std::uint32_t>(value);
    bit_count += 5;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes[length++] = static_cast<std::uint8_t>(bits >> bit_count);
      bits &= (1u << bit_count) - 1;
    }
  }
  // At least 68 bytes must be present before the header is read, and the leftover filler bits must
  // be zero.
  if (length < kFixedBytes || bits != 0) return fail("manual link code has invalid length or padding");
  if (read_u16(bytes, 0) != kVersion) return fail("unsupported manual link protocol version");
  const std::size_t origin_length = read_u16(bytes, 2);
  // An exact match with the announced origin length keeps all the offsets below inside the decoded
  // bytes.
  if (length != kFixedBytes + origin_length) return fail("manual link code has invalid length");
  const auto origin_bytes = bytes.span().subspan(4, origin_length);
  if (!is_valid_utf8({reinterpret_cast<const char*>(origin_bytes.data()), origin_bytes.size()})) {
    return fail("manual link origin is not UTF-8");
  }

  ManualLinkCode code;
  code.origin.assign(origin_bytes.begin(), origin_bytes.end());
  if (auto canonical = device_trust::check_canonical_origin(code.origin); !canonical) {
    return std::unexpected(device_trust::to_error(canonical.error()));
  }
  // The origin starts at byte 4 and each id takes 16 bytes, which puts the ids at 4 and 20 and the
  // capability at 36, each plus the origin length.
  code.account_id = read_uuid(bytes, 4 + origin_length);
  code.link_id = read_uuid(bytes, 20 + origin_length);
  std::copy_n(bytes.data() + 36 + origin_length, code.capability.bytes.size(),
              code.capability.bytes.begin());

  // Only the one canonical text of these fields is accepted, up to case and dashes.
  auto canonical = format_manual_link_code(code.origin, code.account_id, code.link_id, code.capability);
  if (!canonical) return std::unexpected(canonical.error());
  // The formatted text contains the capability, so it is wiped on the mismatch return as well as
  // on success.
  WipeOnExit wipe(*canonical);
  const SecureBytes expected = normalised_body(*canonical);
  // Characters are compared, not values: a code typed with O for 0 decodes above but is refused
  // here, and so is one with a surplus zero character at the end.
  if (!(expected == characters)) return fail("manual link code is not canonical");
  return code;
}

}  // namespace zb::multi_device
