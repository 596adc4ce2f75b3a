#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/base/uuid.hpp"
#include "zb/net/credential_store.hpp"
#include "zb/net/http.hpp"
#include "zb/wire/records/session.hpp"

namespace zb::net {

inline constexpr HttpClientSettings kActivationSettings{std::nullopt, std::chrono::seconds(12)};
// The reply holds two identifiers and a token.
inline constexpr std::uint64_t kActivationReplyLimit = 64 * 1024;

inline constexpr std::string_view kActivationNoClient = "Не удалось создать сетевой клиент";
inline constexpr std::string_view kActivationNoConnection = "Нет соединения с сервером";
inline constexpr std::string_view kActivationInvitationRefused =
    "Приглашение недействительно или уже использовано";
inline constexpr std::string_view kActivationRejected = "Сервер отклонил активацию";
inline constexpr std::string_view kActivationReplyUnreadable = wire::kActivationReplyInvalid;

// What the user typed, untrimmed, and the local database when the caller has one open.
struct ActivationInput {
  std::string display_name;
  std::string invitation;
  std::optional<std::filesystem::path> db_path;
};

// Where an activation talks to and stores into; all of it must outlive the call.
struct ActivationServices {
  std::string origin;  // the backend's server origin, used as configured
  CredentialStore& credentials;
  RandomSource& random;
  LocalAccountWriter write_local_account;
};

struct ActivationResult {
  std::string access_token;
  Uuid user_id;
  Uuid device_id;
  std::string display_name;
  // What persist_activation could not store; none when everything was stored.
  std::optional<std::string> warning;
};

// The "device_public_key" of one attempt: a fresh random version-4 UUID, twice.
std::array<std::uint8_t, 32> make_device_public_key(RandomSource& random);

// Activates this device with a one-time invitation: POST origin + "/v1/activate" without a
// bearer token, then persist_activation. A failure is one of the fixed texts above (the
// error's only message) and leaves nothing stored; the underlying error is dropped.
boost::asio::awaitable<Result<ActivationResult>> activate_with_invitation(
    ActivationInput input, ActivationServices services);

}  // namespace zb::net
