/*
 * Checks how the text of a delivery error becomes a short reason for the user, and how that reason
 * is joined to a status line. The reasons are matched by words in the lower-cased text, and a text
 * without a known word reads as a refusal by the server.
 */
#include "backend/delivery/delivery_errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zb::backend {
namespace {

constexpr std::string_view kStore = "локальное хранилище недоступно";
constexpr std::string_view kLogin = "сервер не принял вход этого устройства";
constexpr std::string_view kNoNetwork = "нет связи с сервером";
constexpr std::string_view kChatGone = "чат больше недоступен";
constexpr std::string_view kTrust = "устройства собеседника не подтверждены";
constexpr std::string_view kEncryption = "не удалось зашифровать";
constexpr std::string_view kRefused = "сервер отклонил отправку";

// The texts the delivery steps record on a row or fail with, and the reason each one reads as.
TEST(HumanizeDeliveryError, TheFirstReasonWithAWordInTheLowerCasedTextDecides) {
  // "SQLite" and "TRUST" need the lower-casing to match. "access token cannot be empty" and "voice
  // note cannot be empty" differ only in their subject, so the shared ending must not decide. The
  // empty text takes the fallback.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"open database: unable to open database file", kStore},
      {"SQLite busy while claiming rows", kStore},
      {"device authorization failed", kLogin},
      {"access token cannot be empty", kLogin},
      {"network timeout", kNoNetwork},
      {"connection failed", kNoNetwork},
      {"offline; waiting for network", kNoNetwork},
      {"conversation is no longer available", kChatGone},
      {"fetch delivery roster: roster boundary missing", kChatGone},
      {"peer device is not in the pinned TRUST chain", kTrust},
      {"encrypt outbox payload: create outbound Olm session", kEncryption},
      {"server returned HTTP 500", kRefused},
      {"voice note cannot be empty", kRefused},
      {"", kRefused},
  };
  for (const auto& [error, reason] : cases) {
    EXPECT_EQ(humanize_delivery_error(error), reason) << error;
  }
}

// The status line carries no part of the error, only what the user can act on.
TEST(HumanizeDeliveryError, TheStatusOfAFailedRowNamesTheMessageAndTheReason) {
  EXPECT_EQ(failed_delivery_status("Сообщение не отправлено", "conversation is no longer available"),
            "Сообщение не отправлено: чат больше недоступен");
  // The code 413 does not reach the user; the reason is the same as for HTTP 500 in the table
  // above.
  EXPECT_EQ(failed_delivery_status("Файл не отправлен", "server returned HTTP 413"),
            "Файл не отправлен: сервер отклонил отправку");
}

}  // namespace
}  // namespace zb::backend
