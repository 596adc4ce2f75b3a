#pragma once

// The failure guard of every ChatBackend entry point whose work can fail: a fault that escapes
// is logged by log_panic, then once more as the abort of the named entry point, and the process
// ends at once. Nothing returns into the QML engine or the event loop.

#include <exception>
#include <source_location>
#include <string_view>
#include <utility>

// The label of a ChatBackend entry point: the setter of `status` is "set_status". Entry points
// that only copy or compare a stored value cannot fail and take no guard: the getters, the bool
// and int setters, message_is_own, message_is_pending, message_is_failed, message_is_edited,
// message_is_voice, message_is_attachment, message_is_call_offer, message_is_call_event,
// message_created_at_ms, conversation_unread_at, restore_message_offset,
// restore_message_index, draft_save_failed and set_app_visible.
#define ZB_BACKEND_ENTRY(name) "zembrik::backend::ffi::ChatBackend::" name

namespace zb::bridge {

inline constexpr std::string_view kQueuedCallLabel = "zembrik::backend::ffi::run_queued_call";

// Logs `failure` and the abort of `label` through log_panic, then aborts.
[[noreturn]] void abort_after_failure(std::string_view label, std::exception_ptr failure,
                                      const std::source_location& where);

// Runs `work`; a fault that escapes it ends the process.
template <class Work>
decltype(auto) run_guarded(std::string_view label, Work&& work,
                           const std::source_location& where = std::source_location::current()) {
  try {
    return std::forward<Work>(work)();
  } catch (...) {
    abort_after_failure(label, std::current_exception(), where);
  }
}

// What an escaped fault says of itself: its what() text, or that it is of an unknown kind.
std::string_view describe_failure(const std::exception_ptr& failure);

// Makes log_panic the std::terminate hook: the exception in flight, when there is one, is
// logged before the process aborts.
void install_terminate_hook();

}  // namespace zb::bridge
