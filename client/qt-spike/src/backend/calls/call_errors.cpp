/*
 * Turns the raw error text of a failed call into a class and a fixed Russian sentence by searching
 * the lower-cased text for known words, with a broken connection as the fallback.
 */
#include "backend/calls/call_errors.hpp"

#include <algorithm>
#include <array>

#include "backend/text/unicode_case.hpp"

namespace zb::backend {
namespace {

struct ErrorGroup {
  // Matched as substrings of lowered text, so each word must be lower case. All four slots need a
  // word: an omitted one would be an empty view, which `find` locates in every text.
  std::array<std::string_view, 4> words;
  std::string_view error_class;
  std::string_view message;
};

// In the order in which they are tested: the first group with a word in the text decides.
constexpr std::array kGroups{
    ErrorGroup{{"microphone", "микрофон", "permission", "access"},
               "privacy_error",
               "Нет доступа к микрофону. Проверьте разрешения приватности."},
    ErrorGroup{{"e2ee", "key", "ключ", "decrypt"},
               "privacy_error",
               "Не удалось подтвердить защищённый ключ звонка."},
};
constexpr std::string_view kNetworkClass = "network_error";
constexpr std::string_view kNetworkMessage =
    "Соединение прервано. Проверьте сеть и доступность собеседника.";

}  // namespace

HumanizedCallError humanize_call_error(std::string_view error) {
  const std::string lowered = text::lower_case(error);
  for (const ErrorGroup& group : kGroups) {
    const bool hit = std::ranges::any_of(group.words, [&](std::string_view word) {
      return lowered.find(word) != std::string::npos;
    });
    // A text with both "microphone" and "key" stops here at the first group.
    if (hit) return {std::string(group.error_class), std::string(group.message)};
  }
  return {std::string(kNetworkClass), std::string(kNetworkMessage)};
}

}  // namespace zb::backend
