#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zb::fuzz {

// Feeds one input to the media layer's reader of the peer's session descriptions. Checks that
// a text over the size bound is refused, that an accepted description keeps the bounds on
// media sections and candidate lines and is written as text that reads back and is written
// the same again, and that the offer/answer rules take it as the peer's offer (answering it
// with a description that reads back) and as the peer's answer to an own offer, without
// failing in any way other than an error value. Returns a description of the first violation.
std::optional<std::string> check_webrtc_input(const std::uint8_t* data, std::size_t size);

}  // namespace zb::fuzz
