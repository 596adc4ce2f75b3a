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
constexpr char kLeadByte = '\xD0';

// The length of the misread sequence that begins at `pos`, 0 when none does. Most
// Cyrillic letters begin with 0xD0 too, so the second byte of Р, С and в is checked first.
std::size_t misread_length_at(std::string_view text, std::size_t pos) {
  const std::string_view rest = text.substr(pos);
  if (rest.size() < 2 || (rest[1] != '\xA0' && rest[1] != '\xA1' && rest[1] != '\xB2')) return 0;
  for (const std::string_view sequence : kMisreadSequences) {
    if (rest.starts_with(sequence)) return sequence.size();
  }
  return 0;
}

}  // namespace

std::size_t count_misread_cyrillic(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(kLeadByte); pos != std::string_view::npos;
       pos = text.find(kLeadByte, pos)) {
    const std::size_t length = misread_length_at(text, pos);
    count += length > 0 ? 1 : 0;
    pos += length > 0 ? length : 1;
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
