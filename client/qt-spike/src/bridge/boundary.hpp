#pragma once

// The rules every ChatBackend invokable shares for its arguments: row indexes, texts and paths.

#include <QtCore/QString>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zb::bridge {

// The row that `index` finds among `count` rows: a negative index reads as row 0; an index at
// or past the end finds none.
std::optional<std::size_t> row_at(std::int32_t index, std::size_t count);

// The result of a reader whose index finds no row.
inline constexpr std::int32_t kVoicePeakPastEnd = 3;

// An interface text as UTF-8: each surrogate pair becomes its code point, each unpaired
// surrogate U+FFFD; nothing is trimmed or normalised.
std::string to_backend_text(const QString& text);

// A backend text (UTF-8) for the interface; a malformed unit becomes U+FFFD.
QString to_interface_text(std::string_view text);
// The same for a text that is well-formed by construction (the Markdown renderer's), without
// checking it first: the readers of every visible row take it.
QString to_interface_text_of_valid(std::string_view valid_utf8);

// A path argument of the interface: read as a URL and turned into a local file path when it is
// one ("file:///tmp/a%20b" gives "/tmp/a b"), else taken as a path as it stands; then converted
// like every text.
std::filesystem::path path_argument(const QString& text);

}  // namespace zb::bridge
