/*
 * Prepares each QML engine for a test program and hands it the probe objects, which are members of
 * the set-up object and so are shared by all engines of one run.
 */
#include "support/qml_test_setup.hpp"

#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>

#include "bridge/network_guard.hpp"
#include "support/quick_test_setup.hpp"

namespace zb::test {

void QmlTestSetup::applicationAvailable() {
  activate_platform_accessibility();
}

void QmlTestSetup::qmlEngineAvailable(QQmlEngine* engine) {
  bridge::set_up_engine(*engine);
  // A context property does not pass ownership to the engine, so the set-up object must outlive
  // every engine that uses these names.
  engine->rootContext()->setContextProperty(QStringLiteral("a11y"), &probe_);
  engine->rootContext()->setContextProperty(QStringLiteral("networkSpy"), &network_spy_);
  engine->rootContext()->setContextProperty(QStringLiteral("processEnvironment"), &environment_);
  engine->rootContext()->setContextProperty(QStringLiteral("glyphs"), &glyphs_);
  engine->rootContext()->setContextProperty(QStringLiteral("timerProbe"), &timers_);
}

// The run of the interface test programs set up by QmlTestSetup.
template int run_quick_tests_with<QmlTestSetup>(int, char**, const QuickTestProgram&);

}  // namespace zb::test
