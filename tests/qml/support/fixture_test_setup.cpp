#include "support/fixture_test_setup.hpp"

#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>

#include "support/quick_test_setup.hpp"

namespace zb::test {

void FixtureTestSetup::applicationAvailable() {
  QmlTestSetup::applicationAvailable();
  // A failure reaches every test through the fixture's calls.
  (void)fixture_.start();
}

void FixtureTestSetup::qmlEngineAvailable(QQmlEngine* engine) {
  QmlTestSetup::qmlEngineAvailable(engine);
  engine->rootContext()->setContextProperty(QStringLiteral("fixture"), &fixture_);
}

// The run of the interface test programs set up by FixtureTestSetup.
template int run_quick_tests_with<FixtureTestSetup>(int, char**, const QuickTestProgram&);

}  // namespace zb::test
