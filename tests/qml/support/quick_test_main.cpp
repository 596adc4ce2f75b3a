#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickTest/quicktest.h>

#include "support/quick_test_setup.hpp"

// Every program links one build of the module Zembrik.Spike; both carry this plugin name.
Q_IMPORT_QML_PLUGIN(Zembrik_Spike_plugin)

namespace zb::test {

int run_quick_tests(int argc, char** argv, const QuickTestProgram& program, QObject& setup) {
  QTest::setMainSourcePath(program.main_file, program.build_dir);
  return quick_test_main_with_setup(argc, argv, program.name, program.source_dir, &setup);
}

}  // namespace zb::test
