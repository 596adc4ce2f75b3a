#pragma once

#include <string>
#include <string_view>

namespace zb::crypto::sealing {

// `text` as a JSON string for associated data: quotation mark and reverse solidus escaped with a
// reverse solidus, characters below 0x20 as \b \t \n \f \r or \u00xx (lower-case hex), every
// other byte as it stands.
std::string json_string(std::string_view text);

}  // namespace zb::crypto::sealing
