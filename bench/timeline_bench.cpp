// The timeline model's reconciliation on the interface thread, over 10,000 rows: an update
// that changes nothing (target under 5 ms), one that changes one row (under 5 ms), one that
// brings 50 older rows (under 10 ms), and the first fill of an empty model (under 200 ms).

#include <benchmark/benchmark.h>

#include <QtCore/QByteArray>
#include <QtCore/QVariant>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "qml_scene_main.hpp"

Q_IMPORT_QML_PLUGIN(Zembrik_Spike_plugin)

namespace {

constexpr int kRows = 10000;

// A model and the row keys of its next update, made ready outside the timed call.
const QByteArray kScene = QByteArray(R"(
import QtQuick
import QtQml.Models
import "qrc:/qt/qml/Zembrik/Spike/qml/chat/TimelineModel.js" as TimelineModel

QtObject {
    readonly property int rows: )") + QByteArray::number(kRows) + R"(
    property ListModel model: ListModel {}
    property var snapshot: []
    property var next: []
    property int round: 0

    // The keys of rows `from` to the last, row `changed` with a stamp of this round.
    function keys(from, changed) {
        const keys = []
        for (let n = from; n < rows; ++n) {
            keys.push({ eventId: "00000000-0000-4000-8000-" + String(n + 100000000000),
                        contentStamp: n === changed ? "round-" + round : "stamp-" + n })
        }
        return keys
    }

    // Brings the model to rows `from` to the last, untimed.
    function settle(from) {
        snapshot = TimelineModel.reconcile(model, keys(from, -1), snapshot)
    }

    function plan(from, changed) {
        round += 1
        next = keys(from, changed)
    }

    function empty() {
        model.clear()
        snapshot = []
        next = keys(0, -1)
    }

    function reconcile() {
        snapshot = TimelineModel.reconcile(model, next, snapshot)
        return snapshot.length
    }
}
)";

struct Scene {
  QQmlEngine engine;
  std::unique_ptr<QObject> root;

  Scene() {
    QQmlComponent component(&engine);
    component.setData(kScene, QUrl());
    root.reset(component.create());
    if (!root) {
      std::fprintf(stderr, "the scene: %s\n", qPrintable(component.errorString()));
      std::exit(1);
    }
  }

  void call(const char* name) { QMetaObject::invokeMethod(root.get(), name); }
  void call(const char* name, int first) {
    QMetaObject::invokeMethod(root.get(), name, Q_ARG(QVariant, first));
  }
  void call(const char* name, int first, int second) {
    QMetaObject::invokeMethod(root.get(), name, Q_ARG(QVariant, first), Q_ARG(QVariant, second));
  }

  int reconcile() {
    QVariant length;
    QMetaObject::invokeMethod(root.get(), "reconcile", Q_RETURN_ARG(QVariant, length));
    return length.toInt();
  }
};

// Made by main() after the application object and destroyed before it.
Scene* the_scene = nullptr;

void BM_ReconcileUnchanged(benchmark::State& state) {
  the_scene->call("settle", 0);
  for (auto _ : state) {
    state.PauseTiming();
    the_scene->call("plan", 0, -1);
    state.ResumeTiming();
    benchmark::DoNotOptimize(the_scene->reconcile());
  }
}
BENCHMARK(BM_ReconcileUnchanged)->Unit(benchmark::kMillisecond);

void BM_ReconcileOneRowChanged(benchmark::State& state) {
  the_scene->call("settle", 0);
  for (auto _ : state) {
    state.PauseTiming();
    the_scene->call("plan", 0, kRows / 2);
    state.ResumeTiming();
    benchmark::DoNotOptimize(the_scene->reconcile());
  }
}
BENCHMARK(BM_ReconcileOneRowChanged)->Unit(benchmark::kMillisecond);

void BM_ReconcileFiftyPrepended(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    the_scene->call("settle", 50);
    the_scene->call("plan", 0, -1);
    state.ResumeTiming();
    benchmark::DoNotOptimize(the_scene->reconcile());
  }
}
BENCHMARK(BM_ReconcileFiftyPrepended)->Unit(benchmark::kMillisecond);

void BM_ReconcileFirstFill(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    the_scene->call("empty");
    state.ResumeTiming();
    benchmark::DoNotOptimize(the_scene->reconcile());
  }
}
BENCHMARK(BM_ReconcileFirstFill)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return zb::bench::run_scene_benchmarks(argc, argv, the_scene, false);
}
