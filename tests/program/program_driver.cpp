// The program's steps with one of them changed, for the program tests:
//   program-driver missing-main    loads a main document the module does not hold
//   program-driver fatal           fails in the entry point's own steps
//   program-driver report-status   the real program, printing every status the window's
//                                  backend shows, one "status: ..." line each
//   program-driver report-first-frame  the real program, printing "opened: activated=0/1 messages=N"
//                                  for what the window opened at, then "first-frame: N" when its
//                                  first frame is on screen (N: CLOCK_MONOTONIC in ns)
//   program-driver smoke-test-empty  the real program with ZB_SMOKE_TEST set to the empty text
//   program-driver refuse-runtimes   the real program where no worker run time can be built

#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickWindow>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "backend/runtime/worker_task.hpp"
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

void report_first_frame(QQmlApplicationEngine& engine) {
  auto* window = engine.rootObjects().isEmpty()
                     ? nullptr
                     : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (window == nullptr) throw std::runtime_error("the main document made no window");
  const auto* backend = window->findChild<ChatBackend*>();
  if (backend == nullptr) throw std::runtime_error("the main window holds no backend");
  std::cout << "opened: activated=" << backend->property("activated").toBool()
            << " messages=" << backend->property("message_count").toInt() << std::endl;
  // Emitted on the render thread once the frame was swapped onto the screen.
  QObject::connect(
      window, &QQuickWindow::frameSwapped, window,
      [] {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        std::cout << "first-frame: " << std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec
                  << std::endl;
      },
      static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::SingleShotConnection));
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
  } else if (mode == "report-first-frame") {
    steps.after_load = report_first_frame;
  } else if (mode == "smoke-test-empty") {
    ::setenv("ZB_SMOKE_TEST", "", 1);
  } else if (mode == "refuse-runtimes") {
    zb::backend::testing::refuse_operation_runtimes(true);
  }
  return zb::program::run_program(1, argv, steps);
}
