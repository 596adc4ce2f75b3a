/*
 * Finds a prompt's action by exact text in kConsentActions, so a reworded prompt yields none until
 * its entry follows.
 */
#include "backend/platform/consent_gate.hpp"

#include <algorithm>

namespace zb::platform {

std::optional<std::string_view> consent_action_for(std::string_view prompt) {
  const auto* found = std::ranges::find(kConsentActions, prompt, &ConsentAction::prompt);
  if (found == kConsentActions.end()) return std::nullopt;
  return found->action_id;
}

}  // namespace zb::platform
