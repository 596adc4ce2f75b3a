#pragma once

#include <string_view>
#include <vector>

namespace zb::ice {

// The pieces of `text` between runs of Unicode White_Space code points (the rule of
// zb::is_unicode_whitespace), without empty pieces. A malformed UTF-8 sequence is never white
// space, so it stays inside its piece. Trimming is zb::trim_unicode_whitespace.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

}  // namespace zb::ice
