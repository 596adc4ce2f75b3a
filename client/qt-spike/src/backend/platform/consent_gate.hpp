#pragma once

// The presence gate in front of every change of the account's trusted devices: the user
// proves to the system that they are at the computer before the operation starts.

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zb::platform {

// The four prompts, one per gated operation.
inline constexpr std::string_view kAddTrustedDevicePrompt =
    "Подтвердите добавление доверенного устройства";
inline constexpr std::string_view kApproveTrustedDevicePrompt =
    "Подтвердите подключение доверенного устройства";
inline constexpr std::string_view kDeactivateTrustedDevicePrompt =
    "Подтвердите деактивацию доверенного устройства";
inline constexpr std::string_view kConnectThisDevicePrompt =
    "Подтвердите подключение этого устройства";

// The gate's answers other than success.
inline constexpr std::string_view kConsentUnavailable =
    "Windows Hello недоступен; управление доверенными устройствами заблокировано";
inline constexpr std::string_view kConsentNotVerified =
    "Системная проверка пользователя не подтверждена";
inline constexpr std::string_view kConsentAvailabilityFailed =
    "Windows Hello availability check failed: ";
inline constexpr std::string_view kConsentVerificationFailed =
    "Windows Hello verification failed: ";

// Success, or the text the user is shown.
using ConsentResult = std::expected<void, std::string>;
// Takes the gate's one answer to a check.
using ConsentAnswer = std::function<void(ConsentResult)>;

// How long the user has to answer the system's check; no answer by then is a refusal.
inline constexpr std::chrono::minutes kConsentBound{5};

class ConsentGate {
 public:
  virtual ~ConsentGate() = default;
  // Shows the system's check with `prompt` and returns without waiting for the user. `answer`
  // is called once, on the calling thread, whose Qt event loop runs meanwhile; an answer known
  // at once (no system check to ask) may be given before the call returns.
  virtual void require_windows_hello(std::string_view prompt, ConsentAnswer answer) = 0;
};

// One system action per prompt: the system shows the action's own message, never a text of
// the caller's.
struct ConsentAction {
  std::string_view prompt;
  std::string_view action_id;
  std::string_view english_message;
};

inline constexpr std::array<ConsentAction, 4> kConsentActions{{
    {kAddTrustedDevicePrompt, "com.tullavar.zembrik.add-trusted-device",
     "Confirm adding a trusted device"},
    {kApproveTrustedDevicePrompt, "com.tullavar.zembrik.approve-trusted-device",
     "Confirm connecting a trusted device"},
    {kDeactivateTrustedDevicePrompt, "com.tullavar.zembrik.deactivate-trusted-device",
     "Confirm deactivating a trusted device"},
    {kConnectThisDevicePrompt, "com.tullavar.zembrik.connect-this-device",
     "Confirm connecting this device"},
}};

// The action of a prompt; none for a prompt the gate does not know.
std::optional<std::string_view> consent_action_for(std::string_view prompt);

}  // namespace zb::platform
