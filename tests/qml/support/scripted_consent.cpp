#include "support/scripted_consent.hpp"

#include <stdexcept>
#include <string>

#include "bridge/backend_environment.hpp"

namespace zb::test {

void ScriptedConsent::install() {
  try {
    bridge::BackendEnvironment environment = bridge::backend_environment();
    environment.consent_gate = this;
    bridge::install_backend_environment(std::move(environment));
  } catch (const std::logic_error&) {
    // The fixture did not start, so no environment exists; every test fails on its calls.
  }
}

platform::ConsentResult ScriptedConsent::require_windows_hello(std::string_view) {
  if (confirmed_) return {};
  return std::unexpected(std::string(platform::kConsentNotVerified));
}

}  // namespace zb::test
