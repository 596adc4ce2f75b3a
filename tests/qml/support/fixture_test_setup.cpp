#include "support/fixture_test_setup.hpp"

#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>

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

}  // namespace zb::test
