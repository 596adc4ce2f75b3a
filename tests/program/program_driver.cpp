// The program's steps with one of them changed, for the program tests:
//   program-driver missing-main   loads a main document the module does not hold
//   program-driver fatal          fails in the entry point's own steps

#include <QtQml/QQmlExtensionPlugin>
#include <cstring>
#include <stdexcept>

#include "main/program.hpp"

Q_IMPORT_QML_PLUGIN(Zembrik_Spike_plugin)

int main(int argc, char** argv) {
  zb::program::ProgramSteps steps;
  if (argc > 1 && std::strcmp(argv[1], "missing-main") == 0) {
    steps.main_document = QStringLiteral("qrc:/qt/qml/Zembrik/Spike/qml/Missing.qml");
  } else if (argc > 1 && std::strcmp(argv[1], "fatal") == 0) {
    steps.before_application = [] { throw std::runtime_error("entry step failed on purpose"); };
  }
  return zb::program::run_program(1, argv, steps);
}
