#include "backend/text/mojibake.hpp"

#include <array>

#include "backend/text/windows_1251.hpp"
#include "zb/base/utf8.hpp"

namespace zb::text {
namespace {

// What а, е, и, о, н, л, к, п, д, ы, с, т, я, ч, ш, П, В and С become, and the start of the
// three-byte punctuation marks. Each begins with Р, С or в, whose UTF-8 forms all begin with
// the byte 0xD0, and none of them ends with a character that another begins with, so
// occurrences never overlap and one scan from the left counts them all.
constexpr std::array<std::string_view, 19> kMisreadSequences = {
    "Р°", "Рµ", "Рё", "Рѕ", "РЅ", "Р»", "Рє", "Рї", "Рґ", "С‹",
    "СЃ", "С‚", "СЏ", "С‡", "С€", "Рџ", "Р’", "РЎ", "вЂ",
};
// Whether the bytes at `pos` are those of Р, С or в. Most Cyrillic letters begin with 0xD0
// too, so this is checked before any sequence is compared.
bool at_misread_lead(std::string_view text, std::size_t pos) {
  if (text[pos] != '\xD0' || pos + 1 >= text.size()) return false;
  const char second = text[pos + 1];
  return second == '\xA0' || second == '\xA1' || second == '\xB2';
}

}  // namespace

std::size_t count_misread_cyrillic(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (!at_misread_lead(text, pos)) continue;
    const std::string_view rest = text.substr(pos);
    for (const std::string_view sequence : kMisreadSequences) {
      if (rest.starts_with(sequence)) {
        ++count;
        pos += sequence.size() - 1;
        break;
      }
    }
  }
  return count;
}

std::string repair_mojibake(std::string_view text) {
  const std::size_t before = count_misread_cyrillic(text);
  if (before < 2) return std::string(text);
  auto bytes = encode_windows_1251(text);
  if (!bytes || !is_valid_utf8(*bytes) || count_misread_cyrillic(*bytes) >= before) {
    return std::string(text);
  }
  return std::move(*bytes);
}

}  // namespace zb::text
