#pragma once

// The set-up of the onboarding screen's tests over the real backend: the fixture's, with the
// scripted user verification in every backend and a trusted device that issues links.

#include "onboarding-backend/trusted_device.hpp"
#include "support/fixture_test_setup.hpp"
#include "support/scripted_consent.hpp"

namespace zb::test {

class OnboardingBackendSetup : public FixtureTestSetup {
  Q_OBJECT

 public Q_SLOTS:
  void qmlEngineAvailable(QQmlEngine* engine);

 private:
  ScriptedConsent consent_;
  TrustedDevice trusted_device_;
};

}  // namespace zb::test
