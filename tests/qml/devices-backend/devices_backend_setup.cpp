#include "devices-backend/devices_backend_setup.hpp"

#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>

namespace zb::test {

void DevicesBackendSetup::qmlEngineAvailable(QQmlEngine* engine) {
  FixtureTestSetup::qmlEngineAvailable(engine);
  consent_.install();
  engine->rootContext()->setContextProperty(QStringLiteral("consent"), &consent_);
  engine->rootContext()->setContextProperty(QStringLiteral("newDevice"), &new_device_);
}

}  // namespace zb::test
