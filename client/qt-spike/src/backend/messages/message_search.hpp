#pragma once

// Whether a message row matches the search of the conversation view: exactly (a substring of
// the lower-cased text) or, when asked, by similar words.

#include <string_view>

namespace zb::backend {

// Whether `body` matches `query`, which is already in search form (trimmed, lower-cased) and
// not empty. With `fuzzy`, a body that does not hold the query matches when every token of
// the query (the runs of letters and digits) resembles some word of three or more characters
// of the body: a shared prefix of four or more characters, or at most one edit (two when the
// longer has eight or more characters). A query without tokens then matches every body.
bool message_matches_query(std::string_view body, std::string_view query, bool fuzzy);

// Whether the Levenshtein distance of `a` and `b` (in code points) is at most `bound`.
bool within_edit_distance(std::u32string_view a, std::u32string_view b, std::size_t bound);

}  // namespace zb::backend
