/*
 * Maps raw error text to a fixed reason for the user by searching for known words. The table is
 * walked in order and the first hit wins, so the order of its entries is part of the behaviour.
 * The status function logs the raw text and shows only the mapped reason.
 */
#include "backend/delivery/delivery_errors.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "backend/logs/backend_log.hpp"
#include "backend/text/unicode_case.hpp"

namespace zb::backend {
namespace {

struct ErrorReason {
  // Entries with fewer than six words leave empty slots, which the search must skip because an
  // empty word is found in every text.
  std::array<std::string_view, 6> words;
  std::string_view reason;
};

// In the order in which they are tested: the first reason with a word in the text decides.
constexpr std::array kReasons{
    ErrorReason{{"sqlite", "database", "local store", "open store"},
                "локальное хранилище недоступно"},
    ErrorReason{{"authoriz", "http 401", "http 403", "access token", "refresh token"},
                "сервер не принял вход этого устройства"},
    ErrorReason{{"network", "connect", "timeout", "timed out", "offline", "resolve"},
                kNetworkUnavailable},
    ErrorReason{{"conversation", "roster", "member"}, "чат больше недоступен"},
    ErrorReason{{"trust", "chain", "pinned", "fork", "rollback", "verif"},
                "устройства собеседника не подтверждены"},
    ErrorReason{{"encrypt", "olm", "key bundle", "e2ee", "one-time key"},
                "не удалось зашифровать"},
};
constexpr std::string_view kRefused = "сервер отклонил отправку";

}  // namespace

std::string_view humanize_delivery_error(std::string_view error) {
  // The table's words must be lower case, as they are compared with lowered text.
  const std::string lowered = text::lower_case(error);
  for (const ErrorReason& reason : kReasons) {
    // Words match anywhere, even inside longer ones. "Connection to database lost" contains both
    // "database" and "connect", and gets the local store reason because that entry comes first.
    const bool hit = std::ranges::any_of(reason.words, [&](std::string_view word) {
      return !word.empty() && lowered.find(word) != std::string::npos;
    });
    if (hit) return reason.reason;
  }
  return kRefused;
}

std::string failed_delivery_status(std::string_view what, std::string_view error) {
  write_log_line(std::string(what) + ": " + std::string(error));
  return std::string(what) + ": " + std::string(humanize_delivery_error(error));
}

}  // namespace zb::backend
