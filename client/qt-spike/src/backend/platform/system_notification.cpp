/*
 * Carries the sync loop's toasts and sounds to the desktop without blocking it: toasts go to a
 * detached thread, sounds to spawn_ui_sound.
 */
#include "backend/platform/system_notification.hpp"

#include <system_error>
#include <utility>

#include "backend/media/ui_sounds.hpp"
#include "backend/platform/freedesktop_notifications.hpp"
#include "backend/platform/pulse_audio.hpp"
#include "zb/net/thread_start.hpp"

namespace zb::platform {

void spawn_system_notification(std::shared_ptr<ToastPresenter> presenter, sync::Toast toast) {
  try {
    // The thread owns its toast and a share of the presenter, so both outlive the caller.
    net::start_detached_thread(
        [presenter = std::move(presenter), toast = std::move(toast)] { presenter->show(toast); });
  } catch (const std::system_error&) {
    // No thread, no toast: the item stays in the conversation list.
  }
}

void ToastNotifier::show_toast(sync::Toast toast) {
  spawn_system_notification(presenter_, std::move(toast));
}

void ToastNotifier::play_sound(std::string_view kind) {
  media::spawn_ui_sound(audio_, kind);
}

sync::Notifier& desktop_notifier() {
  // Built on first use; later calls return the same notifier.
  static ToastNotifier notifier(std::make_shared<FreedesktopToastPresenter>(), pulse_audio_host());
  return notifier;
}

}  // namespace zb::platform
