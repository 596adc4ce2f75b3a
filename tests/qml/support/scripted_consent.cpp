#include "support/scripted_consent.hpp"

#include <QtCore/QTimer>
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

void ScriptedConsent::require_windows_hello(std::string_view, platform::ConsentAnswer answer) {
  ++asked_;
  platform::ConsentResult result;
  if (!confirmed_) result = std::unexpected(std::string(platform::kConsentNotVerified));
  // The answer is the one the user would give at the time of asking.
  QTimer::singleShot(hold_ms_, this, [this, answer = std::move(answer), result] {
    ++answered_;
    answer(result);
  });
}

}  // namespace zb::test
