#pragma once

// The interface preferences kept in `client_metadata`: how each stored text is read back, and
// the rules by which new choices are normalised before they are stored.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zb/store/local_store.hpp"

namespace zb::backend {

inline constexpr std::string_view kDefaultAccent = "#4DA3FF";
inline constexpr std::array<std::string_view, 6> kAccentColours = {
    "#4DA3FF", "#7C6CF2", "#24A887", "#E28A3B", "#D45D79", "#4E9AA8"};
inline constexpr std::int32_t kMinVoiceVolume = 50;
inline constexpr std::int32_t kMaxVoiceVolume = 200;
inline constexpr std::int32_t kDefaultVoiceVolume = 100;

// The preferences as the start-up restore reads them.
struct Preferences {
  std::string profile_username;
  std::string profile_bio;
  std::string profile_status_emoji = "💬";
  std::string profile_accent = std::string(kDefaultAccent);
  std::int32_t voice_volume = kDefaultVoiceVolume;
  bool notifications_enabled = true;
  bool notification_previews = true;
  bool screenshots_allowed = true;
  bool auto_download_media = true;
  std::string language = "ru";
  std::string theme = "system";
  std::string motion_mode = "system";
  bool reduced_motion = false;

  friend bool operator==(const Preferences&, const Preferences&) = default;
};

// Every preference read from `store`; one that is missing, unreadable or not accepted keeps
// its default and is not written back. Without a store every value is the default.
Preferences load_preferences(const std::optional<store::LocalStore>& store);

// An optional sign and decimal digits within 32 bits, clamped to the volume range; anything
// else gives nothing.
std::optional<std::int32_t> parse_voice_volume(std::string_view text);
std::int32_t clamp_voice_volume(std::int32_t percent);

// The choices as they are stored: exact lower-case words, anything else the default. The
// result views a static text, never the argument.
std::string_view normalise_theme(std::string_view theme);
std::string_view normalise_language(std::string_view language);
std::string_view normalise_motion_mode(std::string_view mode);
// One of the six accent colours exactly as written, else the default accent.
std::string_view normalise_accent(std::string_view accent);

}  // namespace zb::backend
