// The message list's rows on the interface thread over the backend double: creating and laying
// out a screen of 40 rows of every kind (target 25 ms at most), and one row reading everything
// again after its content stamp changed (target under 1 ms).

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QVariant>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <memory>

#include "bridge/network_guard.hpp"
#include "qml_scene_main.hpp"

Q_IMPORT_QML_PLUGIN(Zembrik_Spike_plugin)

namespace {

// A window with the tests' message list; the rows come from the tests' row builders, the
// document's address beside them resolves their imports.
constexpr const char* kScene = R"(
import QtQuick
import Zembrik.Spike
import "Rows.js" as Rows
import "Thumbnails.js" as Thumbnails

Window {
    id: scene
    width: 1000
    height: 900
    visible: true

    ChatBackend { id: backend }

    Component {
        id: hostComponent
        BubbleHost {}
    }

    function script() {
        const rows = []
        const start = 1767225600000
        for (let i = 0; i < 40; ++i) {
            const at = start + i * 90000
            const own = i % 3 === 0
            const kind = i % 8
            rows.push(kind === 0 ? Rows.voice(at, own)
                    : kind === 1 ? Rows.attachment(at, own, "report.pdf", "1.2 MB", "", "")
                    : kind === 2 ? Rows.attachment(at, own, "photo.png", "80.0 KB", "image",
                                                   Thumbnails.wideImage)
                    : kind === 3 ? Rows.call(own ? "call_offer" : "call_hangup", at, own)
                    : kind === 4 ? Rows.reply(at, own, "Yes, tomorrow at ten.", "When do we meet?")
                    : Rows.text(at, own, "Message " + i + " with a few words to wrap and measure"))
        }
        backend.script_conversations([{ id: "c1", title: "Anna" }])
        backend.script_messages(rows, rows.length)
        backend.reload()
    }

    function build() {
        const host = hostComponent.createObject(scene.contentItem,
            { backend: backend, width: scene.width, height: scene.height })
        host.load()
        return host
    }

    function restamp(host, at, stamp) {
        host.restamp(at, stamp)
        return host.row(at).height
    }
}
)";

struct Scene {
  QQmlEngine engine;
  std::unique_ptr<QObject> window;

  Scene() {
    zb::bridge::set_up_engine(engine);
    window = zb::bench::create_scene(
        engine, kScene, QUrl::fromLocalFile(QStringLiteral(ZB_BUBBLE_TESTS_DIR "/bench.qml")));
    QMetaObject::invokeMethod(window.get(), "script");
  }

  QObject* build() {
    QVariant host;
    QMetaObject::invokeMethod(window.get(), "build", Q_RETURN_ARG(QVariant, host));
    return host.value<QObject*>();
  }
};

// Made by main() after the application object and destroyed before it.
Scene* the_scene = nullptr;

Scene& scene() {
  return *the_scene;
}

void BM_ScreenOfFortyRows(benchmark::State& state) {
  for (auto _ : state) {
    QObject* host = scene().build();
    benchmark::DoNotOptimize(host);
    state.PauseTiming();
    delete host;
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ScreenOfFortyRows)->Unit(benchmark::kMillisecond);

void BM_RowAfterStampChange(benchmark::State& state) {
  QObject* host = scene().build();
  int stamp = 0;
  for (auto _ : state) {
    QVariant height;
    QMetaObject::invokeMethod(scene().window.get(), "restamp", Q_RETURN_ARG(QVariant, height),
                              Q_ARG(QVariant, QVariant::fromValue(host)), Q_ARG(QVariant, 20),
                              Q_ARG(QVariant, QString::number(++stamp)));
    benchmark::DoNotOptimize(height);
  }
  delete host;
}
BENCHMARK(BM_RowAfterStampChange)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return zb::bench::run_scene_benchmarks(argc, argv, the_scene, true);
}
