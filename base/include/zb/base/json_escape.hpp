#pragma once

// The JSON string form of every text the system writes: the quotation mark and the reverse
// solidus escaped with a reverse solidus, bytes below 0x20 as \b \t \n \f \r or \u00xx
// (lower-case hex), every other byte as it stands. Associated data and signed objects depend
// on these exact bytes.

#include <string>
#include <string_view>

namespace zb {

// Appends `text` in double quotes, escaped; runs that need no escape are copied in one piece.
void append_json_string(std::string& out, std::string_view text);

// `text` in double quotes, escaped.
std::string json_string(std::string_view text);

}  // namespace zb
