#include "devices-backend/devices_backend_setup.hpp"

#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>

#include "support/quick_test_setup.hpp"

namespace zb::test {

void DevicesBackendSetup::qmlEngineAvailable(QQmlEngine* engine) {
  FixtureTestSetup::qmlEngineAvailable(engine);
  consent_.install();
  engine->rootContext()->setContextProperty(QStringLiteral("consent"), &consent_);
  engine->rootContext()->setContextProperty(QStringLiteral("newDevice"), &new_device_);
}

// The run of the interface test programs set up by DevicesBackendSetup.
template int run_quick_tests_with<DevicesBackendSetup>(int, char**, const QuickTestProgram&);

}  // namespace zb::test
