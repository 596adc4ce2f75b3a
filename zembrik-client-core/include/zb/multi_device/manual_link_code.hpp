#pragma once

#include <string>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/device_trust/secure_bytes.hpp"

namespace zb::multi_device {

// What a new device needs to join an account, carried by the user from one screen to the other.
struct ManualLinkCode {
  std::string origin;  // canonical server origin
  Uuid account_id;
  Uuid link_id;
  device_trust::Secret32 capability;

  friend bool operator==(const ManualLinkCode&, const ManualLinkCode&) = default;
};

// "MD1-" and the Crockford Base32 form of (version 1, origin length, origin, account id, link
// id, capability) in groups of four characters joined by "-". A non-canonical origin is refused
// with the origin rule's error.
Result<std::string> format_manual_link_code(std::string_view origin, const Uuid& account_id,
                                            const Uuid& link_id,
                                            const device_trust::Secret32& capability);

// Accepts exactly the canonical code of its fields, up to the case of the letters and the
// number and places of the dashes after "MD1-".
Result<ManualLinkCode> parse_manual_link_code(std::string_view text);

}  // namespace zb::multi_device
