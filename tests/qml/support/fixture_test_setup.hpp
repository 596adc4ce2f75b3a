#pragma once

// The set-up of interface test programs that drive the real backend: the common set-up, the
// devserver started before the backend environment is installed on its origin, and the
// context object `fixture`.

#include "support/backend_fixture.hpp"
#include "support/qml_test_setup.hpp"

namespace zb::test {

class FixtureTestSetup : public QmlTestSetup {
  Q_OBJECT

 public Q_SLOTS:
  void applicationAvailable();
  void qmlEngineAvailable(QQmlEngine* engine);

 protected:
  BackendFixture& fixture() { return fixture_; }

 private:
  BackendFixture fixture_;
};

}  // namespace zb::test
