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
// Figures on this 8-core machine at load 10-12 (`uptime`), the median of three runs, each the
// median of five repetitions of 30:
//   the earlier measurement (a window 15,200 px tall drawing every row, the revision timed
//   without its frame, rows built in script inside the timing, released rows never deleted):
//   revision 17.4 ms, keystroke 47.4 ms (18.6 and 58.2 ms on the idle machine);
//   this measurement, before the list held its readers: revision 22.3 ms, keystroke 23.8 ms;
//   now: revision 19.5 ms (13.6 of it the reload), keystroke 23.5 ms (12.6 the reload and the
//   deletions), keystroke with the list's own cache 6.5 ms.
// Where the time goes (callgrind, instructions): a revision is 79 M (92 M before): laying out
// the 800 texts that changed 29 M (HarfBuzz shaping 13 M of it), the scene graph's update of
// their text nodes 20 M (every live row's, on screen or not), the bindings and their change
// signals about 17 M, garbage collection 4 M, drawing 5 M, the double's readers themselves 2 M.
// Layout and node update alone come to about 12 ms here, so with every text of 200 live rows
// changing, 10 ms is out of reach on Qt 6.4's software path. A keystroke is 60 M: deleting the
// 200 rows 19 M and their scene-graph nodes 9 M, creating the 20 new rows 17 M, drawing 5 M.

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
// A row's 72 px and the list's spacing of 4: a cache this deep holds every row.
constexpr int kEveryRowCache = kConversations * 76;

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
    list->setProperty("cacheBuffer", kEveryRowCache);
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
  the_scene->list->setProperty("cacheBuffer", kEveryRowCache);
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
