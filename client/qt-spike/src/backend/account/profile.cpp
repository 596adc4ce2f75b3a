/*
 * Cleans the profile fields and, as a separate step, stores them in two places: the display name
 * in the local account, the rest as client metadata. clean_profile touches no storage and answers
 * with a cleaned copy or an error text. store_profile checks no field, so it relies on being given
 * a profile that clean_profile accepted. It writes the account first, because a failure there must
 * end the call before any preference changes.
 */
#include "backend/account/profile.hpp"

#include <algorithm>

#include "backend/account/preferences.hpp"
#include "zb/base/unicode_whitespace.hpp"
#include "zb/base/utf8.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/store/local_account.hpp"

namespace zb::backend {
namespace {

constexpr std::size_t kMaxNameCodePoints = 80;
constexpr std::size_t kMaxUsernameCodePoints = 32;
constexpr std::size_t kMaxBioCodePoints = 160;
constexpr std::size_t kMaxEmojiCodePoints = 12;

// The shortened text is as long as the whole one only when nothing was cut off, so equal sizes
// mean the limit holds.
bool at_most_code_points(std::string_view text, std::size_t limit) {
  return first_code_points(text, limit).size() == text.size();
}

bool is_username_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string without_leading_at_signs(std::string_view text) {
  // For a text that is empty or all "@" the search gives npos; the min turns that into the size,
  // where substr gives an empty string instead of throwing. "@@ann" becomes "ann".
  return std::string(text.substr(std::min(text.find_first_not_of('@'), text.size())));
}

}  // namespace

std::expected<Profile, std::string> clean_profile(std::string_view display_name,
                                                  std::string_view username, std::string_view bio,
                                                  std::string_view status_emoji,
                                                  std::string_view accent) {
  // Trimming comes before the checks, so outer spaces never count towards a limit. The user name
  // is trimmed before its "@" goes: "@ ann" becomes " ann", and the space then fails the character
  // check.
  Profile profile{
      .display_name = std::string(trim_unicode_whitespace(display_name)),
      .username = without_leading_at_signs(trim_unicode_whitespace(username)),
      .bio = std::string(trim_unicode_whitespace(bio)),
      .status_emoji = std::string(trim_unicode_whitespace(status_emoji)),
      .accent = std::string(normalise_accent(accent)),
  };
  if (profile.display_name.empty() || !at_most_code_points(profile.display_name, kMaxNameCodePoints)) {
    return std::unexpected(std::string(kProfileNameInvalid));
  }
  // Bytes can be counted here because the accepted characters are ASCII, one byte each. An empty
  // user name passes, as all_of holds for an empty text.
  if (profile.username.size() > kMaxUsernameCodePoints ||
      !std::ranges::all_of(profile.username, is_username_character)) {
    return std::unexpected(std::string(kProfileUsernameInvalid));
  }
  if (!at_most_code_points(profile.bio, kMaxBioCodePoints) ||
      !at_most_code_points(profile.status_emoji, kMaxEmojiCodePoints)) {
    return std::unexpected(std::string(kProfileTooLong));
  }
  return profile;
}

std::expected<void, std::string> store_profile(const store::LocalStore& store,
                                               const Profile& profile) {
  auto account = store::load_local_account(store);
  if (!account) return std::unexpected(std::string(kProfileNotSaved) + account.error().outermost_phrase());
  if (*account) {
    // Changing a copy of the loaded account keeps its other fields as they were when the row is
    // saved again.
    auto renamed = **account;
    renamed.display_name = profile.display_name;
    if (auto saved = store::save_local_account(store, renamed); !saved) {
      return std::unexpected(std::string(kProfileNotSaved) + saved.error().outermost_phrase());
    }
  }
  for (auto [key, value] : {std::pair{"profile_username", &profile.username},
                            std::pair{"profile_bio", &profile.bio},
                            std::pair{"profile_status_emoji", &profile.status_emoji},
                            std::pair{"profile_accent", &profile.accent}}) {
    (void)store::set_client_metadata(store, key, *value);
  }
  return {};
}

}  // namespace zb::backend
