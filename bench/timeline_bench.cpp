// The timeline model's reconciliation on the interface thread, over 10,000 rows: an update
// that changes nothing (target under 5 ms), one that changes one message, which restamps its
// row and both neighbours (under 5 ms), one that brings 50 older rows (under 10 ms), and the
// first fill of an empty model (under 200 ms); and, without a target, the parse of the row
// keys' text that comes before each of them in the window.
//
// Medians of 5 runs (--benchmark_repetitions=5), wall time, on the shared 8-core machine at a
// load of 5 to 11: unchanged 8.2 to 9.6 ms, one message 9.3 to 10.2 ms, 50 older rows 14.5 to
// 14.9 ms; at a load of 8 to 19, first fill 35.0 ms, parse 33.1 ms. The unchanged update is at
// the script engine's floor: a bare loop making the same two string comparisons per row (id
// and stamp, the parse's fresh strings against the snapshot's) took as long in the same
// process (7.7 ms against 7.2 ms), reading the four values without comparing them 1.5 ms.
// With the interpreter forced (QV4_FORCE_INTERPRETER) the three updates took 8.9, 10.1 and
// 16.3 ms: the JIT calls the same run-time helpers for each lookup and comparison.

#include <benchmark/benchmark.h>

#include <QtCore/QByteArray>
#include <QtCore/QVariant>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <memory>

#include "qml_scene_main.hpp"

Q_IMPORT_QML_PLUGIN(Zembrik_Spike_plugin)

namespace {

constexpr int kRows = 10000;

// A model and the row keys of its next update, made ready outside the timed call. The keys
// are parsed from JSON text, as the window parses `message_row_keys()`: the window's rows hold
// flat strings, where keys built by concatenation would hold pieces that the timed comparisons
// would first join. The garbage of the set-up is collected before the timed call.
const QByteArray kScene = QByteArray(R"(
import QtQuick
import QtQml.Models
import "qrc:/qt/qml/Zembrik/Spike/qml/chat/TimelineModel.js" as TimelineModel

QtObject {
    readonly property int rows: )") + QByteArray::number(kRows) + R"(
    property ListModel model: ListModel {}
    property var snapshot: []
    property var next: []
    property string text: ""
    property int round: 0

    // 64 hexadecimal digits, as the backend's stamps have.
    function stamp(n, version) {
        return n.toString(16).padStart(48, "0") + version.toString(16).padStart(16, "0")
    }

    // The key text of rows `from` to the last; message `changed` (none when -1) has changed in
    // this round, which gives it and its two neighbours new stamps.
    function keys(from, changed) {
        const keys = []
        for (let n = from; n < rows; ++n) {
            keys.push({ eventId: "00000000-0000-4000-8000-" + String(n + 100000000000),
                        contentStamp: stamp(n, changed >= 0 && Math.abs(n - changed) <= 1 ? round : 0) })
        }
        return JSON.stringify(keys)
    }

    // Brings the model to rows `from` to the last, untimed.
    function settle(from) {
        snapshot = TimelineModel.reconcile(model, JSON.parse(keys(from, -1)), snapshot)
    }

    function plan(from, changed) {
        round += 1
        text = keys(from, changed)
        next = JSON.parse(text)
        gc()
    }

    function empty() {
        model.clear()
        snapshot = []
        plan(0, -1)
    }

    function reconcile() {
        snapshot = TimelineModel.reconcile(model, next, snapshot)
        return snapshot.length
    }

    function parse() {
        return JSON.parse(text).length
    }
}
)";

struct Scene {
  QQmlEngine engine;
  std::unique_ptr<QObject> root = zb::bench::create_scene(engine, kScene, QUrl());

  void call(const char* name) { QMetaObject::invokeMethod(root.get(), name); }
  void call(const char* name, int first) {
    QMetaObject::invokeMethod(root.get(), name, Q_ARG(QVariant, first));
  }
  void call(const char* name, int first, int second) {
    QMetaObject::invokeMethod(root.get(), name, Q_ARG(QVariant, first), Q_ARG(QVariant, second));
  }

  // Calls a function of the scene that returns a row count.
  int count(const char* name) {
    QVariant rows;
    QMetaObject::invokeMethod(root.get(), name, Q_RETURN_ARG(QVariant, rows));
    return rows.toInt();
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
    benchmark::DoNotOptimize(the_scene->count("reconcile"));
  }
}
BENCHMARK(BM_ReconcileUnchanged)->Unit(benchmark::kMillisecond);

void BM_ReconcileOneRowChanged(benchmark::State& state) {
  the_scene->call("settle", 0);
  for (auto _ : state) {
    state.PauseTiming();
    the_scene->call("plan", 0, kRows / 2);
    state.ResumeTiming();
    benchmark::DoNotOptimize(the_scene->count("reconcile"));
  }
}
BENCHMARK(BM_ReconcileOneRowChanged)->Unit(benchmark::kMillisecond);

void BM_ReconcileFiftyPrepended(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    the_scene->call("settle", 50);
    the_scene->call("plan", 0, -1);
    state.ResumeTiming();
    benchmark::DoNotOptimize(the_scene->count("reconcile"));
  }
}
BENCHMARK(BM_ReconcileFiftyPrepended)->Unit(benchmark::kMillisecond);

void BM_ReconcileFirstFill(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    the_scene->call("empty");
    state.ResumeTiming();
    benchmark::DoNotOptimize(the_scene->count("reconcile"));
  }
}
BENCHMARK(BM_ReconcileFirstFill)->Unit(benchmark::kMillisecond);

// What the window does before each reconciliation: parsing the row keys' text.
void BM_ParseRowKeys(benchmark::State& state) {
  the_scene->call("plan", 0, -1);
  for (auto _ : state) benchmark::DoNotOptimize(the_scene->count("parse"));
}
BENCHMARK(BM_ParseRowKeys)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return zb::bench::run_scene_benchmarks(argc, argv, the_scene, false);
}
