/*
 * Compares a list of account devices with the verified roster, cleans device labels, and reads
 * devices and states from stored rows or JSON. The comparison covers ids and states only, since
 * names and platforms have no counterpart in it. Neither the comparison nor the row reader cleans
 * labels, so a caller that wants clean ones has to run the normalizing step itself.
 */
#include "zb/multi_device/device_metadata.hpp"

#include <optional>
#include <set>

#include "zb/base/unicode_whitespace.hpp"
#include "zb/base/utf8.hpp"
#include "zb/multi_device/trust_chain.hpp"

namespace zb::multi_device {

using crypto::DeviceState;

namespace {

// Takes the place of input that does not decode, so that a damaged label still shows that
// something was there.
constexpr char32_t kReplacement = 0xFFFD;

// Control characters, bidirectional formatting, zero-width space and joiners, and the byte
// order mark: characters that a label never shows.
bool is_dropped(char32_t c) {
  // The first range includes tab and line feed. They are dropped before the whitespace test is
  // reached, so "a", tab, "b" becomes "ab" and not "a b".
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || (c >= 0x200B && c <= 0x200D) || c == 0xFEFF;
}

// A device unknown to the roster may only be listed as incomplete. For a known one the states must
// agree, except that an active device may be listed as security_blocked; a revoked one may not.
bool state_matches_roster(DeviceState listed, const crypto::VerifiedDevice* verified) {
  if (verified == nullptr) return listed == DeviceState::incomplete;
  return listed == verified->state ||
         (listed == DeviceState::security_blocked && verified->state == DeviceState::active);
}

}  // namespace

// Runs in both directions: the first loop refuses duplicates and contradicting states, the second
// refuses a list that leaves a device out.
Status bind_device_metadata(const crypto::VerifiedRoster& roster,
                            std::span<const wire::AccountDevice> devices) {
  std::set<Uuid> seen;
  for (const wire::AccountDevice& device : devices) {
    if (!seen.insert(device.device_id).second) {
      return fail("device metadata contains a duplicate device");
    }
    const auto verified = roster.devices.find(device.device_id);
    const crypto::VerifiedDevice* known =
        verified == roster.devices.end() ? nullptr : &verified->second;
    if (!state_matches_roster(device.state, known)) {
      return fail("device metadata contradicts verified roster");
    }
  }
  // Revoking keeps a device's roster entry, so revoked devices must be listed too.
  for (const auto& [id, verified] : roster.devices) {
    if (!seen.contains(id)) return fail("device metadata is missing verified device " + id.to_string());
  }
  return {};
}

// The limit counts code points and not bytes, so the result may be longer in bytes than max_chars.
std::string normalize_device_label(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t kept = 0;
  bool space_pending = false;
  std::size_t pos = 0;
  while (pos < text.size() && kept < max_chars) {
    // Nothing else moves pos, so the loop depends on the decoder stepping forward even over bytes
    // it cannot decode.
    const char32_t c = decode_code_point(text, pos).value_or(kReplacement);
    if (is_dropped(c)) continue;
    if (is_unicode_whitespace(c)) {
      // A run of whitespace leaves one pending space, written only once another character follows.
      // At the start out is still empty, so leading whitespace vanishes.
      space_pending = !out.empty();
      continue;
    }
    if (space_pending) {
      out.push_back(' ');
      space_pending = false;
      // The space counts toward the limit as well. Without this break the character after it would
      // exceed max_chars by one.
      if (++kept == max_chars) break;
    }
    append_utf8(out, c);
    ++kept;
  }
  // Reached for empty text, text of only dropped or blank characters, and a limit of zero. The
  // fallback is not cut to max_chars.
  if (out.empty()) return std::string(kUnknownDevice);
  return out;
}

wire::AccountDevice normalize_account_device(wire::AccountDevice device) {
  device.name = normalize_device_label(device.name, kDeviceNameLimit);
  device.platform = normalize_device_label(device.platform, kDevicePlatformLimit);
  return device;
}

// The nullable integer column: the statement layer has no optional integer reader, so a NULL
// is recognised through the optional text reader (which accepts only NULL or text) and any
// other value goes to the strict integer reader, which refuses text.
static Result<std::optional<std::int64_t>> optional_integer(const store::sqlite::Statement& row,
                                                     int column) {
  if (auto as_text = row.optional_text(column); as_text && !*as_text) return std::nullopt;
  auto value = row.integer(column);
  if (!value) return std::unexpected(value.error());
  return *value;
}

// The query must deliver id, name, platform, state text, time added, last seen and current flag in
// columns 0 to 6. Only last seen may be NULL.
Result<wire::AccountDevice> read_stored_account_device_row(const store::sqlite::Statement& row) {
  auto device_id = row.uuid(0);
  if (!device_id) return std::unexpected(device_id.error());
  auto name = row.text(1);
  if (!name) return std::unexpected(name.error());
  auto platform = row.text(2);
  if (!platform) return std::unexpected(platform.error());
  auto state_text = row.text(3);
  if (!state_text) return std::unexpected(state_text.error());
  auto added_at = row.integer(4);
  if (!added_at) return std::unexpected(added_at.error());
  auto last_seen = optional_integer(row, 5);
  if (!last_seen) return std::unexpected(last_seen.error());
  auto is_current = row.integer(6);
  if (!is_current) return std::unexpected(is_current.error());
  auto state = parse_roster_state(*state_text);
  if (!state) return std::unexpected(state.error());
  // Last seen starts out absent and is filled in below only for a non-NULL column. Any nonzero
  // flag marks the current device.
  wire::AccountDevice device{*device_id, std::move(*name), std::move(*platform), *state,
                             wire::TimestampValue{*added_at}, std::nullopt, *is_current != 0};
  if (*last_seen) device.last_seen_at_ms = wire::TimestampValue{**last_seen};
  return device;
}

// Expects a JSON value, whereas parse_roster_state takes the bare text.
Result<DeviceState> parse_device_state(std::string_view json) {
  return wire::in_context(wire::read<DeviceState>(json), "parse device state");
}

}  // namespace zb::multi_device
