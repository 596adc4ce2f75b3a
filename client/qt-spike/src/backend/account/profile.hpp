#pragma once

// The user's profile on this device: the display name lives in the local account, the other
// four fields are preferences. Nothing of it is sent to the server.

#include <expected>
#include <string>
#include <string_view>

#include "zb/store/local_store.hpp"

namespace zb::backend {

inline constexpr std::string_view kProfileNameInvalid = "Имя должно содержать от 1 до 80 символов";
inline constexpr std::string_view kProfileUsernameInvalid = "Username: только латиница, цифры и _";
inline constexpr std::string_view kProfileTooLong = "Профиль превышает допустимую длину";
inline constexpr std::string_view kProfileNotSaved = "Не удалось сохранить профиль: ";
inline constexpr std::string_view kProfileSaved = "Профиль сохранён";

struct Profile {
  std::string display_name;
  std::string username;
  std::string bio;
  std::string status_emoji;
  std::string accent;

  friend bool operator==(const Profile&, const Profile&) = default;
};

// The fields trimmed (the user name also of its leading "@"), the accent one of the six or the
// default; or the text of the first rule the profile breaks. Lengths count code points.
std::expected<Profile, std::string> clean_profile(std::string_view display_name,
                                                  std::string_view username, std::string_view bio,
                                                  std::string_view status_emoji,
                                                  std::string_view accent);

// Writes the display name into the local account (when there is one), then the four profile
// preferences, whose failures are ignored. When the account cannot be read or saved nothing is
// stored and the text says why, so a profile shown as saved is never lost at the next start.
std::expected<void, std::string> store_profile(const store::LocalStore& store,
                                               const Profile& profile);

}  // namespace zb::backend
