/*
 * Turns stored texts into a Preferences value, and new choices into texts fit for storing. Loading
 * starts from the struct's defaults and overwrites a field when its text is found; a language,
 * theme or motion mode must also match an accepted word. Normalising has no earlier value to keep,
 * so an unknown word becomes the fixed fallback.
 */
#include "backend/account/preferences.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>

#include "zb/store/client_metadata.hpp"

namespace zb::backend {
namespace {

// The accepted word equal to `value` (the literal, never a view into `value`), else `fallback`.
std::string_view choose(std::string_view value, std::initializer_list<std::string_view> accepted,
                        std::string_view fallback) {
  // `*found` is copied out as a view of a literal. The list itself ends with the caller's
  // expression, but the literal lives as long as the program.
  const auto found = std::ranges::find(accepted, value);
  return found != accepted.end() ? *found : fallback;
}

std::optional<std::string> stored_text(const std::optional<store::LocalStore>& store,
                                       std::string_view key) {
  // No store and a failed read give the same empty result, so callers handle one case: keep what
  // they have.
  if (!store) return std::nullopt;
  auto read = store::get_client_metadata(*store, key);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// The stored choice when it is one of `accepted` exactly; otherwise `current` stays.
void read_choice(const std::optional<store::LocalStore>& store, std::string_view key,
                 std::initializer_list<std::string_view> accepted, std::string& current) {
  const auto stored = stored_text(store, key);
  if (stored && std::ranges::find(accepted, *stored) != accepted.end()) current = *stored;
}

}  // namespace

std::optional<std::int32_t> parse_voice_volume(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  // from_chars stops at the first character it cannot use and would read "120abc" as 120, so the
  // whole text is checked first. The sign was taken off `digits` only; `text` still has its minus.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars reads a leading '-' but never a '+'.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int32_t value = 0;
  // This catches digits beyond 32 bits, such as "9999999999". Values that fit go on to the clamp:
  // "+250" gives 200 and "-5" gives 50.
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{}) {
    return std::nullopt;
  }
  return clamp_voice_volume(value);
}

std::int32_t clamp_voice_volume(std::int32_t percent) {
  return std::clamp(percent, kMinVoiceVolume, kMaxVoiceVolume);
}

std::string_view normalise_theme(std::string_view theme) {
  // The fallback needs no place in the list: "system" matches nothing and comes back as "system"
  // anyway.
  return choose(theme, {"dark", "light"}, "system");
}

std::string_view normalise_language(std::string_view language) {
  return choose(language, {"en"}, "ru");
}

std::string_view normalise_motion_mode(std::string_view mode) {
  return choose(mode, {"reduced", "full"}, "system");
}

std::string_view normalise_accent(std::string_view accent) {
  const auto found = std::ranges::find(kAccentColours, accent);
  return found != kAccentColours.end() ? *found : kDefaultAccent;
}

Preferences load_preferences(const std::optional<store::LocalStore>& store) {
  Preferences preferences;
  // The pointers lead into the local `preferences`, so a found text replaces its field in place.
  // The pairs deduce the key as `const char*`, which lets names of different lengths share one
  // list.
  for (auto [key, field] : {std::pair{"profile_username", &preferences.profile_username},
                            std::pair{"profile_bio", &preferences.profile_bio},
                            std::pair{"profile_status_emoji", &preferences.profile_status_emoji},
                            std::pair{"profile_accent", &preferences.profile_accent}}) {
    if (auto stored = stored_text(store, key)) *field = std::move(*stored);
  }
  if (const auto stored = stored_text(store, "ui_voice_volume")) {
    preferences.voice_volume = parse_voice_volume(*stored).value_or(kDefaultVoiceVolume);
  }
  preferences.notifications_enabled = store::load_bool_preference(store, "notifications_enabled");
  preferences.notification_previews = store::load_bool_preference(store, "notification_previews");
  preferences.screenshots_allowed = store::load_bool_preference(store, "screenshots_allowed");
  preferences.auto_download_media = store::load_bool_preference(store, "auto_download_media");
  read_choice(store, "ui_language", {"ru", "en"}, preferences.language);
  read_choice(store, "ui_theme", {"dark", "light", "system"}, preferences.theme);
  read_choice(store, "ui_motion_mode", {"full", "reduced", "system"}, preferences.motion_mode);
  // Derived, not stored, so it must follow the reading of `motion_mode`; "system" leaves it false.
  preferences.reduced_motion = preferences.motion_mode == "reduced";
  return preferences;
}

}  // namespace zb::backend
