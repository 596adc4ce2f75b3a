#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zb::text {

// How many of the two-character sequences that Cyrillic UTF-8 turns into when it is read as
// windows-1251 `text` holds ("Р°" for "а", "вЂ" for the opening bytes of a dash or a curly
// quote, and so on).
std::size_t count_misread_cyrillic(std::string_view text);

// `text` with Cyrillic that was once decoded as windows-1251 restored: when it holds at least
// two of the misread sequences, its windows-1251 bytes are read as UTF-8, and that reading is
// kept when it is well-formed and holds fewer of the sequences. Otherwise `text` unchanged.
std::string repair_mojibake(std::string_view text);

}  // namespace zb::text
