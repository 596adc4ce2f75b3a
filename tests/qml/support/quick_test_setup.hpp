#pragma once

// For the unit that defines a set-up class: the run of the programs that name it, which the
// unit instantiates with
//   template int run_quick_tests_with<Setup>(int, char**, const QuickTestProgram&);

#include "support/quick_test_main.hpp"

class QObject;

namespace zb::test {

int run_quick_tests(int argc, char** argv, const QuickTestProgram& program, QObject& setup);

template <class Setup>
int run_quick_tests_with(int argc, char** argv, const QuickTestProgram& program) {
  Setup setup;
  return run_quick_tests(argc, argv, program, setup);
}

}  // namespace zb::test
