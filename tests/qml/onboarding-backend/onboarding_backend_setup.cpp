/*
 * Runs the fixture's engine set-up first, then installs the scripted consent, gives the trusted
 * device the fixture's devserver and shows both to QML.
 */
#include "onboarding-backend/onboarding_backend_setup.hpp"

#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>

#include "support/quick_test_setup.hpp"

namespace zb::test {

void OnboardingBackendSetup::qmlEngineAvailable(QQmlEngine* engine) {
  FixtureTestSetup::qmlEngineAvailable(engine);
  consent_.install();
  trusted_device_.serve_on(fixture().server());
  // The context holds plain pointers; this object keeps ownership of both members.
  engine->rootContext()->setContextProperty(QStringLiteral("consent"), &consent_);
  engine->rootContext()->setContextProperty(QStringLiteral("trustedDevice"), &trusted_device_);
}

// The run of the interface test programs set up by OnboardingBackendSetup.
template int run_quick_tests_with<OnboardingBackendSetup>(int, char**, const QuickTestProgram&);

}  // namespace zb::test
