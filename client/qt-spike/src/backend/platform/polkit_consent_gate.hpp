#pragma once

// The presence gate on polkit (org.freedesktop.PolicyKit1 on the system bus): each prompt is an
// action of ours that asks the user to authenticate as themselves.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "backend/platform/consent_gate.hpp"

namespace zb::platform {

inline constexpr std::string_view kPolkitService = "org.freedesktop.PolicyKit1";
inline constexpr std::string_view kPolkitPath = "/org/freedesktop/PolicyKit1/Authority";
inline constexpr std::string_view kPolkitInterface = "org.freedesktop.PolicyKit1.Authority";
// CheckAuthorization's flag that lets polkit ask the user.
inline constexpr std::uint32_t kPolkitAllowUserInteraction = 1;

// This process's start time as the kernel counts it (clock ticks after boot), the 22nd field
// of /proc/self/stat; none when it cannot be read.
std::optional<std::uint64_t> process_start_time();

// Every call to the authority is asynchronous; the answer comes from the calling thread's
// event loop.
// 1. A prompt without an action of ours: unavailable.
// 2. Without a system bus, without an authority on it, or when the authority does not list
//    the prompt's action (the action file is not installed): unavailable; a failing listing:
//    the availability failure with the D-Bus error.
// 3. CheckAuthorization for this process (pid, start time, uid) with user interaction
//    allowed and a cancellation id of its own: authorized gives success; not authorized,
//    dismissed or a challenge nobody answered gives the refusal; a failing check the
//    verification failure with the D-Bus error, written as its message and its name in
//    parentheses. A check that has no answer within `bound` is a refusal, and the authority
//    is told to cancel it, which closes its dialog.
class PolkitConsentGate final : public ConsentGate {
 public:
  explicit PolkitConsentGate(std::chrono::milliseconds bound = kConsentBound) : bound_(bound) {}
  void require_windows_hello(std::string_view prompt, ConsentAnswer answer) override;

 private:
  std::chrono::milliseconds bound_;
};

// The program's gate.
ConsentGate& polkit_consent_gate();

}  // namespace zb::platform
