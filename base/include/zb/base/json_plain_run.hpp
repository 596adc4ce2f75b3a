#pragma once

// How far a JSON string's text runs without a byte that the writer escapes or the reader must
// look at; shared by both, defined beside the escaping.

#include <cstddef>
#include <string_view>

namespace zb {

// Where the run of `text` that starts at `from` and that a JSON string holds as it stands ends:
// at the first quotation mark, reverse solidus or byte below 0x20, with `stop_at_non_ascii` also
// at the first byte above 0x7F; text.size() when the run goes to the end. Texts of many MiB (a
// blob's base64) go through it, so it looks at eight bytes at a time.
std::size_t json_plain_run_end(std::string_view text, std::size_t from, bool stop_at_non_ascii);

}  // namespace zb
