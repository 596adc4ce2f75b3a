// The sidebar's conversation list on the interface thread over the backend double, with all
// 200 rows the backend may list alive at once: every row reading its values again after a
// revision change (target under 10 ms), and one search keystroke that narrows the list and
// rebuilds its rows (target under 16 ms).

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QVariant>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bridge/network_guard.hpp"
#include "qml_scene_main.hpp"

Q_IMPORT_QML_PLUGIN(Zembrik_Spike_plugin)

namespace {

// The list tall enough that no row is left out; the window stands in for the main window's
// texts, palette and initials rule.
constexpr const char* kScene = R"(
import QtQuick
import Zembrik.Spike

Window {
    id: scene
    width: 300
    height: 200 * 76
    visible: true

    readonly property color surface2: "#1C2940"
    readonly property color surface3: "#182338"
    readonly property color textPrimary: "#F4F6FB"
    readonly property color textSecondary: "#9EABC0"
    readonly property color accent: "#8291FF"

    function tr(russian, english) { return russian }
    function initialsOf(text, fallback) {
        return text.length > 0 ? text.substring(0, 2).toUpperCase() : fallback
    }

    ChatBackend { id: backend; reduced_motion: true }
    MotionPolicy { id: motion; reduced: true }

    ConversationList {
        anchors.fill: parent
        shell: scene
        backend: backend
        motion: motion
    }

    function rows(count, offset) {
        const rows = []
        for (let i = 0; i < count; ++i) {
            const n = (i + offset) % 200
            rows.push({ id: "00000000-0000-4000-8000-" + String(100000000000 + n),
                        title: "Conversation " + n, preview: "The newest message of " + n,
                        time: "09:" + (10 + n % 50), unread: n % 7, peer_id: "",
                        safety_code: "" })
        }
        return rows
    }

    // The same 200 conversations in another order: the count stays, the revision changes.
    function reorder(step) {
        backend.script_conversations(rows(200, step))
        backend.reload()
    }

    // The search's reload with the rows one more typed character leaves, or all of them.
    function search(narrow) {
        backend.script_conversations(rows(narrow ? 20 : 200, 0))
        backend.reload()
    }
}
)";

struct Scene {
  QQmlEngine engine;
  std::unique_ptr<QObject> window;

  Scene() {
    zb::bridge::set_up_engine(engine);
    QQmlComponent component(&engine);
    component.setData(kScene, QUrl(QStringLiteral("qrc:/conversation_list_bench.qml")));
    window.reset(component.create());
    if (!window) {
      std::fprintf(stderr, "the scene: %s\n", qPrintable(component.errorString()));
      std::exit(1);
    }
    QMetaObject::invokeMethod(window.get(), "reorder", Q_ARG(QVariant, 0));
    QCoreApplication::processEvents();
  }
};

Scene* the_scene = nullptr;

void BM_RevisionOver200Rows(benchmark::State& state) {
  int step = 0;
  for (auto _ : state) {
    QMetaObject::invokeMethod(the_scene->window.get(), "reorder", Q_ARG(QVariant, ++step % 200));
  }
}
BENCHMARK(BM_RevisionOver200Rows)->Unit(benchmark::kMillisecond);

void BM_SearchKeystrokeWith200Conversations(benchmark::State& state) {
  for (auto _ : state) {
    QMetaObject::invokeMethod(the_scene->window.get(), "search", Q_ARG(QVariant, true));
    QCoreApplication::processEvents();
    state.PauseTiming();
    QMetaObject::invokeMethod(the_scene->window.get(), "search", Q_ARG(QVariant, false));
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SearchKeystrokeWith200Conversations)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return zb::bench::run_scene_benchmarks(argc, argv, the_scene, true);
}
