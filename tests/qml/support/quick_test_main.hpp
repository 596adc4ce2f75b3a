#pragma once

// The main of every interface test program (zb_qml_test). The main reads no Qt header and no
// set-up header: it names its set-up class, and the unit that defines the class makes the
// program's run for it once (quick_test_setup.hpp), instead of every main reading them again.

namespace zb::test {

// What a program passes on to Qt Quick Test.
struct QuickTestProgram {
  const char* name;        // the name its results carry
  const char* source_dir;  // where its tst_*.qml files are
  const char* main_file;   // its main and its build folder, where QFINDTESTDATA looks
  const char* build_dir;
};

// Runs the program with a `Setup` object (QUICK_TEST_MAIN_WITH_SETUP).
template <class Setup>
int run_quick_tests_with(int argc, char** argv, const QuickTestProgram& program);

}  // namespace zb::test
