// The sidebar's conversation list on the interface thread over the backend double, with all
// 200 rows the backend may list alive at once, each timed from the backend's reload to the next
// frame drawn in software: every row reading its values again after a revision change (target
// under 10 ms), and one search keystroke that narrows 200 conversations to 20 and rebuilds the
// rows (target under 16 ms).
//
// What is timed is what the user waits for. The list is as tall as a sidebar's, and its cache
// holds every row, so all 200 rows are alive and re-read while one screenful is drawn. The
// rows the double lists are built in C++ before the clock starts, so no script garbage of the
// benchmark's own is collected inside it. The rows a rebuild lets go are deleted inside the
// timing, as the event loop deletes them before the frame. The platform's 5 ms wait before a
// requested frame is set to none, so the time is work, not that wait.
//
// Figures (medians of five runs of 30 repetitions each, this machine, `uptime` load beside):
//   before (a window 15,200 px tall drawing all 200 rows; the revision without its frame; the
//   keystroke with its rows never deleted): revision 18.6 ms, keystroke 58.2 ms (load idle).
//   now: see the commit that last changed this file and its report.

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QVariant>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickWindow>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bridge/network_guard.hpp"
#include "qml_scene_main.hpp"

Q_IMPORT_QML_PLUGIN(Zembrik_Spike_plugin)

namespace {

// A sidebar's list, 600 px tall (its cache is made deep enough for every row); the window
// stands in for the main window's texts, palette and initials rule.
constexpr const char* kScene = R"(
import QtQuick
import Zembrik.Spike

Window {
    id: scene
    width: 300
    height: 600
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

    ChatBackend { id: backend; objectName: "backend"; reduced_motion: true }
    MotionPolicy { id: motion; reduced: true }

    ConversationList {
        objectName: "conversationList"
        anchors.fill: parent
        shell: scene
        backend: backend
        motion: motion
    }
}
)";

constexpr int kConversations = 200;

// `count` conversation rows as the double takes them, starting at conversation `offset`.
QVariantList conversation_rows(int count, int offset) {
  QVariantList rows;
  for (int i = 0; i < count; ++i) {
    const int n = (i + offset) % kConversations;
    rows.append(QVariantMap{
        {QStringLiteral("id"), QStringLiteral("00000000-0000-4000-8000-%1").arg(100000000000LL + n)},
        {QStringLiteral("title"), QStringLiteral("Conversation %1").arg(n)},
        {QStringLiteral("preview"), QStringLiteral("The newest message of %1").arg(n)},
        {QStringLiteral("time"), QStringLiteral("09:%1").arg(10 + n % 50)},
        {QStringLiteral("unread"), n % 7},
        {QStringLiteral("peer_id"), QString()},
        {QStringLiteral("safety_code"), QString()}});
  }
  return rows;
}

struct Scene {
  QQmlEngine engine;
  std::unique_ptr<QObject> root;
  QQuickWindow* window = nullptr;
  QObject* backend = nullptr;
  QObject* list = nullptr;
  // The cache the list has of its own, a few rows beyond the window.
  int own_cache = 0;

  Scene() {
    zb::bridge::set_up_engine(engine);
    QQmlComponent component(&engine);
    component.setData(kScene, QUrl(QStringLiteral("qrc:/conversation_list_bench.qml")));
    root.reset(component.create());
    window = qobject_cast<QQuickWindow*>(root.get());
    backend = root ? root->findChild<QObject*>(QStringLiteral("backend")) : nullptr;
    list = root ? root->findChild<QObject*>(QStringLiteral("conversationList")) : nullptr;
    if (!window || !backend || !list) {
      fail(QStringLiteral("the scene: ") + component.errorString());
    }
    own_cache = list->property("cacheBuffer").toInt();
    list->setProperty("cacheBuffer", kConversations * 76);
    script(conversation_rows(kConversations, 0));
    reload_and_draw();
    // A revision makes every live row read its title once.
    QMetaObject::invokeMethod(backend, "clear_reads");
    reload_and_draw();
    int titles = 0;
    QMetaObject::invokeMethod(backend, "reads", Q_RETURN_ARG(int, titles),
                              Q_ARG(QString, QStringLiteral("conversation_title_at")));
    if (titles != kConversations) fail(QStringLiteral("not every row is alive"));
  }

  [[noreturn]] static void fail(const QString& what) {
    std::fprintf(stderr, "%s\n", qPrintable(what));
    std::exit(1);
  }

  void script(const QVariantList& rows) {
    QMetaObject::invokeMethod(backend, "script_conversations", Q_ARG(QVariantList, rows));
  }

  // The backend's reload, the deletion of the rows it let go, then the next frame; returns the
  // milliseconds until the frame began, the reload's share.
  double reload_and_draw() {
    bool drawn = false;
    const auto connection =
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] { drawn = true; });
    QElapsedTimer clock;
    clock.start();
    QMetaObject::invokeMethod(backend, "reload");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const double reloaded = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    while (!drawn) {
      if (clock.elapsed() > 5000) fail(QStringLiteral("no frame was drawn"));
      QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    QObject::disconnect(connection);
    return reloaded;
  }
};

Scene* the_scene = nullptr;

// The same 200 conversations in another order: the count stays, the revision changes and every
// row shows another conversation.
void BM_RevisionOver200Rows(benchmark::State& state) {
  int step = 0;
  double reloads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    the_scene->script(conversation_rows(kConversations, ++step % kConversations));
    state.ResumeTiming();
    reloads += the_scene->reload_and_draw();
  }
  state.counters["reload_ms"] = benchmark::Counter(reloads, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RevisionOver200Rows)->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(30)
    ->ReportAggregatesOnly(true);

// One more typed character leaves 20 of the 200 conversations; between the keystrokes the list
// goes back to all 200.
void BM_SearchKeystrokeWith200Conversations(benchmark::State& state) {
  const QVariantList narrowed = conversation_rows(20, 0);
  const QVariantList all = conversation_rows(kConversations, 0);
  double reloads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    the_scene->script(narrowed);
    state.ResumeTiming();
    reloads += the_scene->reload_and_draw();
    state.PauseTiming();
    the_scene->script(all);
    the_scene->reload_and_draw();
    state.ResumeTiming();
  }
  state.counters["reload_ms"] = benchmark::Counter(reloads, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SearchKeystrokeWith200Conversations)->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->Iterations(30)->ReportAggregatesOnly(true);

// The same keystroke in the list as the window has it, whose cache keeps only the rows a little
// beyond the screen alive: what the user of the program waits for.
void BM_SearchKeystrokeWithTheListsOwnCache(benchmark::State& state) {
  the_scene->list->setProperty("cacheBuffer", the_scene->own_cache);
  BM_SearchKeystrokeWith200Conversations(state);
  the_scene->list->setProperty("cacheBuffer", kConversations * 76);
}
BENCHMARK(BM_SearchKeystrokeWithTheListsOwnCache)->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->Iterations(30)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_UPDATE_IDLE_TIME")) {
    qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");
  }
  return zb::bench::run_scene_benchmarks(argc, argv, the_scene, true);
}
