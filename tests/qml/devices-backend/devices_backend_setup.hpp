#pragma once

// The set-up of the devices popup's tests over the real backend: the fixture's, with the
// scripted user verification in every backend and a second device that joins links.

#include "devices-backend/new_device.hpp"
#include "support/fixture_test_setup.hpp"
#include "support/scripted_consent.hpp"

namespace zb::test {

class DevicesBackendSetup : public FixtureTestSetup {
  Q_OBJECT

 public Q_SLOTS:
  void qmlEngineAvailable(QQmlEngine* engine);

 private:
  ScriptedConsent consent_;
  NewDevice new_device_;
};

}  // namespace zb::test
