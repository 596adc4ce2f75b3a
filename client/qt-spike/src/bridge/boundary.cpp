/*
 * Converts row indexes, texts and paths between the interface's Qt types and the backend's
 * standard ones. Backend text is built code point by code point, and path_argument ends in that
 * same conversion.
 */
#include "bridge/boundary.hpp"

#include <QtCore/QUrl>

#include "zb/base/utf8.hpp"

namespace zb::bridge {

std::optional<std::size_t> row_at(std::int32_t index, std::size_t count) {
  // The sign is tested before the cast, because -1 would turn into a huge row. With a count of 0
  // even row 0 finds none.
  const std::size_t row = index < 0 ? 0 : static_cast<std::size_t>(index);
  if (row >= count) return std::nullopt;
  return row;
}

std::string to_backend_text(const QString& text) {
  std::string utf8;
  utf8.reserve(static_cast<std::size_t>(text.size()));
  const qsizetype size = text.size();
  for (qsizetype i = 0; i < size; ++i) {
    const char16_t unit = text[i].unicode();
    char32_t code_point = unit;
    // The units D83D DE00 become the one code point U+1F600, and ++i consumes the second unit; a
    // high surrogate at the very end falls to the next branch.
    if (QChar::isHighSurrogate(unit) && i + 1 < size &&
        QChar::isLowSurrogate(text[i + 1].unicode())) {
      code_point = QChar::surrogateToUcs4(unit, text[++i].unicode());
    } else if (QChar::isSurrogate(unit)) {
      code_point = U'\uFFFD';
    }
    append_utf8(utf8, code_point);
  }
  return utf8;
}

QString to_interface_text(std::string_view text) {
  const std::string valid = decode_utf8_lossy(text);
  return QString::fromUtf8(valid.data(), static_cast<qsizetype>(valid.size()));
}

QString to_interface_text_of_valid(std::string_view valid_utf8) {
  return QString::fromUtf8(valid_utf8.data(), static_cast<qsizetype>(valid_utf8.size()));
}

std::filesystem::path path_argument(const QString& text) {
  const QUrl url(text);
  const QString local = url.isLocalFile() ? url.toLocalFile() : text;
  return std::filesystem::path(to_backend_text(local));
}

}  // namespace zb::bridge
