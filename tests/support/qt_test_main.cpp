// The main of test programs whose cases need a Qt application object: a QGuiApplication on the
// offscreen platform (unless QT_QPA_PLATFORM names another), or a QCoreApplication.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#ifdef ZB_TEST_CORE_APPLICATION
#include <QtCore/QCoreApplication>
using TestApplication = QCoreApplication;
#else
#include <QtGui/QGuiApplication>
using TestApplication = QGuiApplication;
#endif

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Backends keep their database and logs in the data folder: never the user's own.
  zb::test::TempDir data_folder;
  std::optional<zb::test::ScopedEnv> local_app_data;
  if (qEnvironmentVariableIsEmpty("LOCALAPPDATA")) local_app_data.emplace("LOCALAPPDATA", data_folder.path().string());
  testing::InitGoogleMock(&argc, argv);
  TestApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
