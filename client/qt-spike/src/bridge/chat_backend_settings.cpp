// ChatBackend's preferences and profile: normalised or validated on the interface thread,
// shown through the properties and stored for the next start. A failed preference write is
// ignored (the old value returns at the next start); a profile that cannot be stored is not
// shown as saved.

#include <string>

#include "backend/account/preferences.hpp"
#include "backend/account/profile.hpp"
#include "bridge/boundary.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/failure_guard.hpp"
#include "zb/store/client_metadata.hpp"

namespace {

using zb::bridge::to_backend_text;
using zb::bridge::to_interface_text;

void store_preference(const zb::bridge::ChatBackendState& state, std::string_view key,
                      std::string_view value) {
  // Without a store nothing is written, yet the callers set their properties regardless, so the
  // choice still holds for this run.
  if (state.store) (void)zb::store::set_client_metadata(*state.store, key, value);
}

}  // namespace

void ChatBackend::update_voice_volume(std::int32_t percent) {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("update_voice_volume"), [&] {
    // Clamped once, before both uses, so that the shown and the stored volume are the same number.
    const std::int32_t volume = zb::backend::clamp_voice_volume(percent);
    setVoice_volume(volume);
    store_preference(*state_, "ui_voice_volume", std::to_string(volume));
  });
}

void ChatBackend::update_profile(const QString& display_name, const QString& username,
                                 const QString& bio, const QString& status_emoji,
                                 const QString& accent) {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("update_profile"), [&] {
    // The order is clean, store, show. Either failure puts its text in the status and returns
    // before any profile property changes, so the interface never shows a half-applied profile.
    const auto profile = zb::backend::clean_profile(
        to_backend_text(display_name), to_backend_text(username), to_backend_text(bio),
        to_backend_text(status_emoji), to_backend_text(accent));
    if (!profile) {
      setStatus(to_interface_text(profile.error()));
      return;
    }
    // With no store the call ends without a message, and the properties keep their old values.
    if (!state_->store) return;
    if (const auto stored = zb::backend::store_profile(*state_->store, *profile); !stored) {
      setStatus(to_interface_text(stored.error()));
      return;
    }
    // From here on the cleaned values are shown, not the arguments, so the interface matches what
    // was stored even where cleaning altered the input.
    setDisplay_name(to_interface_text(profile->display_name));
    setProfile_username(to_interface_text(profile->username));
    setProfile_bio(to_interface_text(profile->bio));
    setProfile_status_emoji(to_interface_text(profile->status_emoji));
    setProfile_accent(to_interface_text(profile->accent));
    setStatus(to_interface_text(zb::backend::kProfileSaved));
  });
}

void ChatBackend::update_preference(const QString& key, bool enabled) {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("update_preference"), [&] {
    // The key is written as it was given, before it is compared with the known names. A key
    // outside the four below is therefore stored as "1" or "0" but changes no property.
    store_preference(*state_, to_backend_text(key), enabled ? "1" : "0");
    if (key == QLatin1String("notifications_enabled")) {
      setNotifications_enabled(enabled);
    } else if (key == QLatin1String("notification_previews")) {
      setNotification_previews(enabled);
    } else if (key == QLatin1String("screenshots_allowed")) {
      setScreenshots_allowed(enabled);
    } else if (key == QLatin1String("auto_download_media")) {
      setAuto_download_media(enabled);
    }
  });
}

void ChatBackend::update_language(const QString& language) {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("update_language"), [&] {
    const std::string_view chosen = zb::backend::normalise_language(to_backend_text(language));
    // Read before the language is set, so the new revision is one above the value that stood at
    // the start of the call: 7 becomes 8, whatever a handler of the language change does in
    // between.
    const std::int32_t revision = transcript_revision();
    setLanguage(to_interface_text(chosen));
    store_preference(*state_, "ui_language", chosen);
    // Always, even when the language stays: the interface reads the per-row texts again.
    setTranscript_revision(zb::bridge::next_saturating_revision(revision));
  });
}

void ChatBackend::update_theme(const QString& theme) {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("update_theme"), [&] {
    // The normalised name goes to both the property and the store, so the raw argument reaches
    // neither.
    const std::string_view chosen = zb::backend::normalise_theme(to_backend_text(theme));
    setTheme(to_interface_text(chosen));
    store_preference(*state_, "ui_theme", chosen);
  });
}

void ChatBackend::update_motion_mode(const QString& mode) {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("update_motion_mode"), [&] {
    const std::string_view chosen = zb::backend::normalise_motion_mode(to_backend_text(mode));
    setMotion_mode(to_interface_text(chosen));
    // Derived from the normalised mode, never passed in separately, so the two properties cannot
    // disagree: "reduced" gives true and every other mode false. Only the mode is stored.
    setReduced_motion(chosen == "reduced");
    store_preference(*state_, "ui_motion_mode", chosen);
  });
}
