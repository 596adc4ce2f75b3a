/*
 * Parses the input as a manual link code and, if it is accepted, formats its fields again, demands
 * the same text apart from letter case and dashes, and demands that this text parses to the same
 * fields.
 */
#include <string_view>

#include "trust_input.hpp"
#include "zb/multi_device/manual_link_code.hpp"

namespace zb::fuzz {
namespace {

// Upper case with every dash removed: the form in which two spellings of one code agree.
std::string folded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Only a to z are shifted, whatever the locale: 'b' - 'a' + 'A' gives 'B', and other bytes
    // pass as they are.
    if (c != '-') out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

}  // namespace

std::optional<std::string> check_link_code_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto code = multi_device::parse_manual_link_code(text);
  if (!code) return std::nullopt;
  const auto formatted =
      multi_device::format_manual_link_code(code->origin, code->account_id, code->link_id, code->capability);
  if (!formatted) return "accepted code does not format: " + formatted.error().to_string();
  if (folded(*formatted) != folded(text)) return "accepted code is not its canonical text";
  const auto again = multi_device::parse_manual_link_code(*formatted);
  if (!again || !(*again == *code)) return "formatted code does not parse back to its fields";
  return std::nullopt;
}

}  // namespace zb::fuzz
