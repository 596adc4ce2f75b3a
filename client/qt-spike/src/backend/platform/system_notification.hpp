#pragma once

// Toasts on the desktop: each one is shown by a detached thread of its own, so the sync loop
// never waits for the desktop.

#include <memory>
#include <string_view>
#include <utility>

#include "backend/platform/audio_devices.hpp"
#include "zb/sync/new_event_notifications.hpp"

namespace zb::platform {

// Shows one toast as it is given; returns once the desktop has taken it or it was dropped.
// Failures are the presenter's own: nothing is reported back.
class ToastPresenter {
 public:
  virtual ~ToastPresenter() = default;
  virtual void show(const sync::Toast& toast) = 0;
};

// Starts a detached thread that shows `toast` through `presenter` and ends; returns at once.
// When the system refuses the thread, the toast is dropped.
void spawn_system_notification(std::shared_ptr<ToastPresenter> presenter, sync::Toast toast);

// The sync loop's notifier: every toast goes through spawn_system_notification, every sound
// through spawn_ui_sound on `audio`.
class ToastNotifier final : public sync::Notifier {
 public:
  ToastNotifier(std::shared_ptr<ToastPresenter> presenter, std::shared_ptr<AudioHost> audio)
      : presenter_(std::move(presenter)), audio_(std::move(audio)) {}
  void show_toast(sync::Toast toast) override;
  void play_sound(std::string_view kind) override;

 private:
  std::shared_ptr<ToastPresenter> presenter_;
  std::shared_ptr<AudioHost> audio_;
};

// The program's notifier, showing toasts on the session bus's notification service and
// playing sounds on the sound server.
sync::Notifier& desktop_notifier();

}  // namespace zb::platform
