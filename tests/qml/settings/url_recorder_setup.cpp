/*
 * Sends http, https and mailto addresses opened through QDesktopServices to a recorder that QML
 * reads as `urlRecorder`, from the application's start until the set-up is destroyed.
 */
#include "settings/url_recorder_setup.hpp"

#include <QtGui/QDesktopServices>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>

#include "support/quick_test_setup.hpp"

namespace zb::test {

namespace {

const QString kSchemes[] = {QStringLiteral("http"), QStringLiteral("https"),
                            QStringLiteral("mailto")};

}  // namespace

// The handlers point to recorder_, so they are removed before that member is destroyed.
UrlRecorderTestSetup::~UrlRecorderTestSetup() {
  for (const QString& scheme : kSchemes) QDesktopServices::unsetUrlHandler(scheme);
}

void UrlRecorderTestSetup::applicationAvailable() {
  QmlTestSetup::applicationAvailable();
  // The slot is found by its name at run time; renaming it would still compile.
  for (const QString& scheme : kSchemes) QDesktopServices::setUrlHandler(scheme, &recorder_, "open");
}

void UrlRecorderTestSetup::qmlEngineAvailable(QQmlEngine* engine) {
  QmlTestSetup::qmlEngineAvailable(engine);
  engine->rootContext()->setContextProperty(QStringLiteral("urlRecorder"), &recorder_);
}

// The run of the interface test programs set up by UrlRecorderTestSetup.
template int run_quick_tests_with<UrlRecorderTestSetup>(int, char**, const QuickTestProgram&);

}  // namespace zb::test
