#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zb::fuzz {

// Feeds one input to the message-text functions: as a Markdown body, as a link and as a text
// to repair. Checks that the HTML holds only elements and attributes that the renderer makes
// (never an image or a tag from the input), that each of its links is safe and already in the
// normalised form that opens, that both rendered texts are well-formed UTF-8, that a
// normalised link normalises to itself, and that a repair removes misread sequences. Returns
// a description of the first violation.
std::optional<std::string> check_text_input(const std::uint8_t* data, std::size_t size);

}  // namespace zb::fuzz
