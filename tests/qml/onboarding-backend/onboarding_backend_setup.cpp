#include "onboarding-backend/onboarding_backend_setup.hpp"

#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>

namespace zb::test {

void OnboardingBackendSetup::qmlEngineAvailable(QQmlEngine* engine) {
  FixtureTestSetup::qmlEngineAvailable(engine);
  consent_.install();
  trusted_device_.serve_on(fixture().server());
  engine->rootContext()->setContextProperty(QStringLiteral("consent"), &consent_);
  engine->rootContext()->setContextProperty(QStringLiteral("trustedDevice"), &trusted_device_);
}

}  // namespace zb::test
