// The main of test programs whose cases need a Qt application object: a QGuiApplication on the
// offscreen platform (unless QT_QPA_PLATFORM names another), or a QCoreApplication.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef ZB_TEST_CORE_APPLICATION
#include <QtCore/QCoreApplication>
using TestApplication = QCoreApplication;
#else
#include <QtGui/QGuiApplication>
using TestApplication = QGuiApplication;
#endif

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  testing::InitGoogleMock(&argc, argv);
  TestApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
