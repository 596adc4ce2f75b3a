#pragma once

// Text that someone else chose (a peer, a server) made fit for one log line: escaped and cut,
// so that it can neither forge further lines nor fill the log.

#include <cstddef>
#include <string>
#include <string_view>

namespace zb {

// The longest form of an outside text that a log line carries.
inline constexpr std::size_t kMostLoggedTextBytes = 64;

// `text` with every control character (below 0x20, and 0x7F), every byte of a malformed UTF-8
// unit and the backslash escaped as "\xNN" ("\\" for the backslash), at most `most_bytes` long;
// a text cut short ends in "…" and its whole length in bytes, as in "abc… (10240 bytes)".
std::string log_text(std::string_view text, std::size_t most_bytes = kMostLoggedTextBytes);

}  // namespace zb
