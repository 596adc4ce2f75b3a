// The program's steps with one of them changed, for the program tests:
//   program-driver missing-main    loads a main document the module does not hold
//   program-driver fatal           fails in the entry point's own steps
//   program-driver report-status   the real program, printing every status the window's
//                                  backend shows, one "status: ..." line each

#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "bridge/chat_backend.hpp"
#include "main/program.hpp"

Q_IMPORT_QML_PLUGIN(Zembrik_Spike_plugin)

namespace {

void report_statuses(QQmlApplicationEngine& engine) {
  auto* backend = engine.rootObjects().isEmpty()
                      ? nullptr
                      : engine.rootObjects().first()->findChild<ChatBackend*>();
  if (backend == nullptr) throw std::runtime_error("the main window holds no backend");
  const auto print = [backend] {
    std::cout << "status: " << backend->status().toStdString() << std::endl;
  };
  print();
  QObject::connect(backend, &ChatBackend::statusChanged, backend, print);
}

}  // namespace

int main(int argc, char** argv) {
  zb::program::ProgramSteps steps;
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "missing-main") {
    steps.main_document = QStringLiteral("qrc:/qt/qml/Zembrik/Spike/qml/Missing.qml");
  } else if (mode == "fatal") {
    steps.before_application = [] { throw std::runtime_error("entry step failed on purpose"); };
  } else if (mode == "report-status") {
    steps.after_load = report_statuses;
  }
  return zb::program::run_program(1, argv, steps);
}
