// Opening a conversation of 10,000 messages with the real backend on the devserver: from the
// creation of the main window, whose backend loads the stored state, to the first frame drawn
// with the list's rows in place (target under 300 ms).

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bridge/chat_backend.hpp"
#include "bridge/network_guard.hpp"
#include "support/backend_fixture.hpp"

Q_IMPORT_QML_PLUGIN(Zembrik_Spike_plugin)

namespace {

constexpr const char* kMainDocument = "qrc:/qt/qml/Zembrik/Spike/qml/Main.qml";

void fail(const QString& what) {
  std::fprintf(stderr, "%s\n", qPrintable(what));
  std::exit(1);
}

// Spins the event loop until `done` holds, at most 10 s.
template <class Condition>
bool spin_until(Condition done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 10000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

QQmlEngine* the_engine = nullptr;

void BM_OpenTenThousandRowsToFirstFrame(benchmark::State& state) {
  for (auto _ : state) {
    QQmlComponent main(the_engine, QUrl(QString::fromLatin1(kMainDocument)));
    std::unique_ptr<QObject> root(main.create());
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    if (!window) fail(QStringLiteral("the main document: ") + main.errorString());
    auto* list = window->findChild<QQuickItem*>(QStringLiteral("messages"));
    if (!list) fail(QStringLiteral("no message list"));
    bool drawn = false;
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
      drawn = drawn || (list->property("count").toInt() > 0 &&
                        !list->property("restoring").toBool());
    });
    if (!spin_until([&] { return drawn; })) fail(QStringLiteral("the rows were never drawn"));
    state.PauseTiming();
    // The server check answers before the window goes, so that no worker outlives it.
    auto* backend = root->findChild<ChatBackend*>();
    const QString checking = backend->status();
    spin_until([&] { return backend->status() != checking; });
    root.reset();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenTenThousandRowsToFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication application(argc, argv);
  zb::test::BackendFixture fixture;
  if (auto started = fixture.start(); !started) fail(QStringLiteral("the devserver did not start"));
  for (const QString& error :
       {fixture.fresh_data_folder(), fixture.seed_account(QStringLiteral("Анна")),
        fixture.seed_conversation(QStringLiteral("Архив"), 0),
        fixture.seed_received_texts(10000)}) {
    if (!error.isEmpty()) fail(error);
  }
  QQmlEngine engine;
  zb::bridge::set_up_engine(engine);
  the_engine = &engine;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
