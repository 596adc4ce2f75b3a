// The message list at scale: the real backend on the devserver and the real main window,
// offscreen with the software renderer, over one conversation of 10,000 seeded messages
// (texts, one in ten of 4096 bytes, replies, edits, deletions, and one voice note and one file
// per 100, after a run of 400 texts of 4096 bytes and one of 400 short texts). Each case is
// timed from the user's action to the first frame drawn after it, on the interface thread,
// and printed as the median of its runs with its target; the backend's share is measured
// apart on a backend of its own, so that a missed target shows where its time goes. Every
// case opens a window of its own and waits for the updates that the opening brings (the
// restore, the read mark of messages an earlier case added) before it acts, so the cases run
// in any order in one process.

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "bridge/chat_backend.hpp"
#include "bridge/network_guard.hpp"
#include "median.hpp"
#include "support/backend_fixture.hpp"

Q_IMPORT_QML_PLUGIN(Zembrik_Spike_plugin)

namespace {

constexpr const char* kMainDocument = "qrc:/qt/qml/Zembrik/Spike/qml/Main.qml";
constexpr int kRuns = 5;
constexpr int kMessages = 10000;
// One event in this many is a text of 4096 bytes; the oldest kLongRun are all such texts, and
// the kShortRun after them short texts alone.
constexpr int kLongEvery = 10;
constexpr int kLongRun = 400;
constexpr int kShortRun = 400;
// A window tall enough for 40 bubbles of such texts.
constexpr int kLongBubblesHeight = 40 * 720;
// How long the backend sends no update before it counts as quiet.
constexpr int kQuietMs = 300;

[[noreturn]] void fail(const QString& what) {
  std::fprintf(stderr, "%s\n", qPrintable(what));
  std::exit(1);
}

void ok(const QString& error) {
  if (!error.isEmpty()) fail(error);
}

// Spins the event loop until `done` holds, at most 20 s.
bool spin_until(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 20000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Spins the event loop for `ms` milliseconds.
void spin_for(int ms) {
  QElapsedTimer pause;
  pause.start();
  spin_until([&] { return pause.elapsed() > ms; });
}

double ms_since(const QElapsedTimer& timer) {
  return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

// Spins until `backend` has sent no update of its rows for kQuietMs: the Markdown rendering
// that a reload starts on a worker ends with one, so that no worker outlives the backend.
void wait_until_quiet(ChatBackend& backend) {
  QElapsedTimer since_update;
  since_update.start();
  const QMetaObject::Connection updates = QObject::connect(
      &backend, &ChatBackend::message_revisionChanged, [&] { since_update.restart(); });
  spin_until([&] { return since_update.elapsed() > kQuietMs; });
  QObject::disconnect(updates);
}

// The ids the cases need, kept while the history is seeded. The cases that add messages move
// the oldest events out of the largest page, so the runs are found by their ids.
struct Seeded {
  QString conversation;
  QString first_short;  // the first of the run of short texts, just after the long ones
  QString two_thousand_back;
  QString nine_thousand_five_hundred_back;
};

// 10,000 events: first a run of texts of 4096 bytes in three paragraphs and a run of short
// texts, then blocks of 100: texts in bulk, one in ten of all events a text of 4096 bytes, two
// replies, two edits, one deletion, one voice note and one file per block; the two targets of
// the far replies among them, and the two replies last.
Seeded seed_history(zb::test::BackendFixture& fixture) {
  Seeded seeded;
  ok(fixture.fresh_data_folder());
  ok(fixture.seed_account(QStringLiteral("Анна")));
  ok(fixture.seed_conversation(QStringLiteral("Архив"), 0));
  const QVariantList waveform = [] {
    QVariantList bars;
    for (int i = 0; i < 32; ++i) bars.append((i * 7) % 24 + 3);
    return bars;
  }();
  int seeded_events = 0;
  const auto text_run = [&](int count) {
    ok(fixture.seed_received_texts(count, kLongEvery));
    seeded_events += count;
    return fixture.last_seeded_id();
  };
  const auto one = [&](const QString& kind, const QJsonObject& content) {
    ok(fixture.seed_received(
        kind, QString::fromUtf8(QJsonDocument(content).toJson(QJsonDocument::Compact))));
    ++seeded_events;
    return fixture.last_seeded_id();
  };
  ok(fixture.seed_received_texts(kLongRun, 1));
  ok(fixture.seed_received_texts(1));
  seeded.first_short = fixture.last_seeded_id();
  ok(fixture.seed_received_texts(kShortRun - 1));
  seeded_events += kLongRun + kShortRun;
  const int replies_at_end = 2;
  while (seeded_events < kMessages - replies_at_end) {
    const int left = kMessages - replies_at_end - seeded_events;
    if (left < 100) {
      text_run(left);
      break;
    }
    const QString first = text_run(30);
    one(QStringLiteral("reply"), {{"target", first}, {"text", "Да, именно так"}});
    one(QStringLiteral("edit"), {{"target", first}, {"text", "Исправленный текст"}});
    const QString second = text_run(30);
    one(QStringLiteral("reply"), {{"target", second}, {"text", "Согласен"}});
    one(QStringLiteral("delete"), {{"target", second}});
    ok(fixture.seed_received_voice(7000, waveform));
    ++seeded_events;
    ok(fixture.seed_received_attachment(QStringLiteral("отчёт.pdf"),
                                        QStringLiteral("application/pdf"), 120000, QString(),
                                        QString()));
    ++seeded_events;
    const QString third = text_run(31);
    one(QStringLiteral("edit"), {{"target", third}, {"text", "Правка"}});
    if (seeded_events + 2 >= 500 && seeded.nine_thousand_five_hundred_back.isEmpty()) {
      seeded.nine_thousand_five_hundred_back = one(QStringLiteral("text"), {{"text", "Далеко"}});
      text_run(1);
    } else if (seeded_events + 2 >= 8000 && seeded.two_thousand_back.isEmpty()) {
      seeded.two_thousand_back = one(QStringLiteral("text"), {{"text", "Ближе"}});
      text_run(1);
    } else {
      text_run(2);
    }
  }
  one(QStringLiteral("reply"), {{"target", seeded.two_thousand_back}, {"text", "Ответ"}});
  one(QStringLiteral("reply"),
      {{"target", seeded.nine_thousand_five_hundred_back}, {"text", "Ответ издалека"}});
  return seeded;
}

// The main window, its backend and its message list, opened at the conversation's saved
// position and settled: the restore has run and a frame was drawn after it.
struct Window {
  std::unique_ptr<QObject> root;
  QQuickWindow* window = nullptr;
  ChatBackend* backend = nullptr;
  QQuickItem* list = nullptr;
  int frames = 0;
  int updates = 0;  // the backend's changes of the message rows
  QElapsedTimer since_update;

  explicit Window(QQmlEngine& engine) {
    QQmlComponent main(&engine, QUrl(QString::fromLatin1(kMainDocument)));
    root.reset(main.create());
    window = qobject_cast<QQuickWindow*>(root.get());
    if (!window) fail(QStringLiteral("the main document: ") + main.errorString());
    backend = root->findChild<ChatBackend*>();
    list = window->findChild<QQuickItem*>(QStringLiteral("messages"));
    if (!backend || !list) fail(QStringLiteral("no backend or message list"));
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [this] { ++frames; });
    QObject::connect(backend, &ChatBackend::message_revisionChanged, window, [this] {
      ++updates;
      since_update.restart();
    });
    since_update.start();
    window->show();
  }

  ~Window() {
    // The window's server check or sync pass answers and the rows' rendering ends before the
    // window goes, so that no worker outlives it.
    spin_until([&] { return backend->online() && since_update.elapsed() > kQuietMs; });
    root.reset();
    QCoreApplication::processEvents();
  }

  bool settled() const {
    return !list->property("restoring").toBool() && !list->property("loadingOlder").toBool();
  }

  // Waits for the list to settle and then for the frame after that.
  void next_settled_frame() {
    if (!spin_until([&] { return settled(); })) fail(QStringLiteral("the list never settled"));
    const int seen = frames;
    window->update();
    if (!spin_until([&] { return frames > seen; })) fail(QStringLiteral("no frame was drawn"));
  }

  // Waits until the list is settled and the backend has sent no update for kQuietMs, so that
  // no update under way puts the view back on an anchor it took before the next action, then
  // for a frame.
  void quiet() {
    if (!spin_until([&] { return settled() && since_update.elapsed() > kQuietMs; })) {
      fail(QStringLiteral("the backend's updates never stopped"));
    }
    next_settled_frame();
  }

  // Whether the backend's Markdown rendering of the text at `row` has come: until then the
  // row shows an escaped fallback, which the rich-text editor draws.
  bool rendered(int row) const {
    return backend->message_markdown_html(row).startsWith(QLatin1String("<p>"));
  }

  // The row of the message `id`, or -1.
  int row_of(const QString& id) const {
    for (int row = backend->message_count() - 1; row >= 0; --row) {
      if (backend->message_event_id(row) == id) return row;
    }
    return -1;
  }

  int first_visible() const {
    QVariant first;
    QMetaObject::invokeMethod(list, "firstVisibleIndex", Q_RETURN_ARG(QVariant, first));
    return first.toInt();
  }

  // Puts the view at the top of the rows and keeps it there until no update of the backend
  // (a read mark, a sync pass) still puts it back on an earlier anchor.
  void to_top() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      call("positionViewAtBeginning");
      next_settled_frame();
      spin_for(50);
      if (list->property("contentY").toDouble() - list->property("originY").toDouble() <= 24) {
        return;
      }
    }
    fail(QStringLiteral("the view does not stay at the top"));
  }

  void call(const char* function, const QVariant& argument = {}) {
    const bool called = argument.isValid()
                            ? QMetaObject::invokeMethod(list, function, Q_ARG(QVariant, argument))
                            : QMetaObject::invokeMethod(list, function);
    if (!called) fail(QStringLiteral("no list function ") + QLatin1String(function));
  }
};

struct Figure {
  const char* name;
  double target_ms;
  std::vector<double> total;
  std::vector<double> call;  // the step that starts the update, timed apart
  const char* call_name = "the call with its model update";
  const char* rest_name = "layout and frame";  // what follows that step
};

void print(const Figure& figure) {
  std::printf("%-44s median %8.1f ms  (target %5.0f ms%s)", figure.name,
              zb::bench::median(figure.total), figure.target_ms,
              zb::bench::median(figure.total) <= figure.target_ms ? "" : ", MISSED");
  if (!figure.call.empty()) {
    std::printf("; %s %.1f ms, %s %.1f ms", figure.call_name, zb::bench::median(figure.call),
                figure.rest_name,
                zb::bench::median(figure.total) - zb::bench::median(figure.call));
  }
  std::printf("\n");
  std::fflush(stdout);
}

void save_position(zb::test::BackendFixture& fixture, const Seeded& seeded, int limit) {
  const QString value = limit <= 50 ? QStringLiteral("end")
                                    : QStringLiteral("{\"limit\":%1,\"offset\":0.0}").arg(limit);
  ok(fixture.set_metadata(QStringLiteral("ui_chat_anchor_") + seeded.conversation, value));
}

Figure open_to_first_frame(QQmlEngine& engine, zb::test::BackendFixture& fixture,
                           const Seeded& seeded) {
  Figure figure{"open the conversation to its first frame", 100, {}, {}, "the window's creation"};
  for (int run = 0; run < kRuns; ++run) {
    save_position(fixture, seeded, 50);
    QElapsedTimer timer;
    timer.start();
    Window window(engine);
    figure.call.push_back(ms_since(timer));
    window.next_settled_frame();
    figure.total.push_back(ms_since(timer));
  }
  return figure;
}

Figure reply_jump(QQmlEngine& engine, zb::test::BackendFixture& fixture, const Seeded& seeded,
                  const char* name, double target_ms, int reply_from_end) {
  Figure figure{name, target_ms, {}, {}};
  for (int run = 0; run < kRuns; ++run) {
    save_position(fixture, seeded, 50);
    Window window(engine);
    window.next_settled_frame();
    // The far replies are the last two replies of the history, the later one the farther.
    int row = window.backend->message_count();
    for (int seen = 0; seen < reply_from_end && row > 0;) {
      if (window.backend->message_has_reply(--row)) ++seen;
    }
    if (!window.backend->message_has_reply(row)) fail(QStringLiteral("no reply row"));
    QElapsedTimer timer;
    timer.start();
    window.call("openReplyTarget", row);
    figure.call.push_back(ms_since(timer));
    window.next_settled_frame();
    figure.total.push_back(ms_since(timer));
    if (window.backend->restore_message_index() < 0) fail(QStringLiteral("the target was lost"));
  }
  return figure;
}

// A message stored as the sync thread stores it, then the reload that its arrival brings.
Figure new_message(QQmlEngine& engine, zb::test::BackendFixture& fixture, const Seeded& seeded,
                   const char* name, double target_ms, int loaded) {
  Figure figure{name, target_ms, {}, {}};
  save_position(fixture, seeded, loaded);
  Window window(engine);
  window.next_settled_frame();
  for (int run = 0; run < kRuns; ++run) {
    ok(fixture.seed_received(QStringLiteral("text"),
                             QStringLiteral("Новое сообщение %1").arg(run)));
    QElapsedTimer timer;
    timer.start();
    window.backend->clear_message_search();
    figure.call.push_back(ms_since(timer));
    window.next_settled_frame();
    figure.total.push_back(ms_since(timer));
  }
  return figure;
}

Figure older_page(QQmlEngine& engine, zb::test::BackendFixture& fixture, const Seeded& seeded) {
  Figure figure{"an older page with 2,500 rows loaded", 50, {}, {}};
  for (int run = 0; run < kRuns; ++run) {
    save_position(fixture, seeded, 2500);
    Window window(engine);
    window.next_settled_frame();
    // As the user's movement away from the end leaves it: the view no longer follows the tail.
    window.list->setProperty("followTail", false);
    window.to_top();
    const int before = window.backend->message_count();
    QElapsedTimer timer;
    timer.start();
    window.call("loadOlderAtTop");
    figure.call.push_back(ms_since(timer));
    window.next_settled_frame();
    figure.total.push_back(ms_since(timer));
    if (window.backend->message_count() <= before) fail(QStringLiteral("no older page came"));
  }
  return figure;
}

// The rows the list holds: its delegates, each with a content stamp.
std::set<QQuickItem*> delegates_of(QQuickItem* list) {
  const auto* content = list->property("contentItem").value<QQuickItem*>();
  std::set<QQuickItem*> delegates;
  for (QQuickItem* item : content->childItems()) {
    if (item->property("contentStamp").isValid()) delegates.insert(item);
  }
  return delegates;
}

// Runs the polish that `item` and the items in it wait for.
void polish(QQuickItem* item) {
  item->ensurePolished();
  for (QQuickItem* child : item->childItems()) polish(child);
}

// How a jump that makes a screen of new rows is timed.
enum class Until {
  frame,   // until the first frame after it
  layout,  // until the view has made and laid out the rows of its height, without the frame
};

// A screen of new bubbles: jumps far into the loaded rows, each of which makes every delegate
// of the new place anew. The window is `height` tall (0: the window's own size); the jumps go
// `first_at` rows from the first short text, then `step` rows further each. `created` is the
// fewest bubbles one jump made before its frame.
Figure bubbles(QQmlEngine& engine, zb::test::BackendFixture& fixture, const Seeded& seeded,
               const char* name, double target_ms, int height, Until until, int first_at,
               int step, int& created) {
  Figure figure{name, target_ms, {}, {}, "the jump that makes and lays them out",
                until == Until::layout ? "their polish" : "layout and frame"};
  save_position(fixture, seeded, kMessages);
  Window window(engine);
  if (height > 0) window.window->resize(window.window->width(), height);
  window.next_settled_frame();
  const int short_run = window.row_of(seeded.first_short);
  if (short_run < 0) fail(QStringLiteral("the run of short texts is not loaded"));
  created = kMessages;
  for (int run = 0, attempt = 0; run < kRuns; ++attempt) {
    if (attempt > 4 * kRuns) fail(QStringLiteral("updates kept coming during the jumps"));
    const int at = short_run + first_at + run * step;
    // As the user's movement away from the end leaves it, and kept until the updates under
    // way have put their anchors back: otherwise a later height change or restore puts the
    // view at the end again, and the frame shows the end's bubbles made anew.
    window.list->setProperty("followTail", false);
    // A run taken again goes away first from the rows that the run before it made.
    if (attempt != run) window.call("positionViewAtEnd");
    // The rows the jump shows are rendered, as the rows of a conversation open for a while.
    if (!spin_until([&] { return window.rendered(at) && window.rendered(at + 40); })) {
      fail(QStringLiteral("the rows' Markdown rendering never came"));
    }
    window.quiet();
    const std::set<QQuickItem*> before = delegates_of(window.list);
    const int updates = window.updates;
    QElapsedTimer timer;
    timer.start();
    QMetaObject::invokeMethod(window.list, "positionViewAtIndex", Q_ARG(int, at),
                              Q_ARG(int, 0 /* ListView.Beginning */));
    const double call = ms_since(timer);
    int made = 0;
    for (QQuickItem* item : delegates_of(window.list)) {
      if (before.count(item) != 0) continue;
      ++made;
      // What the frame would still lay out in the new rows: their positioners' polish.
      if (until == Until::layout) polish(item);
    }
    if (until != Until::layout) window.next_settled_frame();
    const double total = ms_since(timer);
    // An update that came meanwhile timed its own work too: the run is taken again.
    if (window.updates != updates) continue;
    if (std::abs(window.first_visible() - at) > 2) {
      fail(QStringLiteral("the view shows row %1, not %2").arg(window.first_visible()).arg(at));
    }
    figure.call.push_back(call);
    figure.total.push_back(total);
    created = std::min(created, made);
    ++run;
  }
  return figure;
}

// The backend's own share, on a backend without a window: the reload of each case and the
// row keys after it.
void backend_share(zb::test::BackendFixture& fixture, const Seeded& seeded) {
  for (const int loaded : {2000, 10000}) {
    save_position(fixture, seeded, loaded);
    ChatBackend backend;
    std::vector<double> reloads;
    std::vector<double> keys;
    for (int run = 0; run < kRuns; ++run) {
      ok(fixture.seed_received(QStringLiteral("text"), QStringLiteral("Ещё одно %1").arg(run)));
      QElapsedTimer timer;
      timer.start();
      backend.clear_message_search();
      reloads.push_back(ms_since(timer));
      timer.restart();
      const QString text = backend.message_row_keys();
      keys.push_back(ms_since(timer));
    }
    std::printf("  backend alone, %5d rows: reload %.1f ms, row keys after it %.1f ms\n",
                backend.message_count(), zb::bench::median(reloads), zb::bench::median(keys));
    wait_until_quiet(backend);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication application(argc, argv);
  zb::test::BackendFixture fixture;
  if (auto started = fixture.start(); !started) fail(QStringLiteral("the devserver did not start"));
  Seeded seeded = seed_history(fixture);
  {
    ChatBackend backend;
    seeded.conversation = backend.selected_conversation_id();
    wait_until_quiet(backend);
  }
  QQmlEngine engine;
  zb::bridge::set_up_engine(engine);

  // The cases named on the command line (backend, open, reply, new, older, bubbles, long), or
  // all.
  const QStringList arguments = application.arguments().mid(1);
  const auto runs = [&](const char* name) {
    return arguments.isEmpty() || arguments.contains(QLatin1String(name));
  };
  std::printf("medians of %d runs, %d messages in one conversation\n", kRuns, kMessages);
  if (runs("backend")) backend_share(fixture, seeded);
  if (runs("open")) print(open_to_first_frame(engine, fixture, seeded));
  if (runs("reply")) {
    print(reply_jump(engine, fixture, seeded, "reply jump to a message 2,000 back", 150, 2));
    print(reply_jump(engine, fixture, seeded, "reply jump to a message 9,500 back", 500, 1));
  }
  if (runs("new")) {
    print(new_message(engine, fixture, seeded, "a new message with 2,000 rows loaded", 25, 2000));
    print(new_message(engine, fixture, seeded, "a new message with 10,000 rows loaded", 60, 10000));
  }
  if (runs("older")) print(older_page(engine, fixture, seeded));
  if (runs("bubbles")) {
    int created = 0;
    // Inside the run of short texts, in a window as tall as 40 of them.
    print(bubbles(engine, fixture, seeded, "a screen of 40 new bubbles", 25, 2600, Until::frame,
                  40, 70, created));
    if (created < 40) fail(QStringLiteral("a jump made only %1 bubbles").arg(created));
    std::printf("  (at least %d bubbles made by each jump)\n", created);
  }
  if (runs("long")) {
    // Inside the run of long texts, each bubble 4096 bytes: what the window shows after the
    // jump. A jump makes the rows in view alone; the view's cache buffer fills only ahead of
    // a movement.
    int created = 0;
    print(bubbles(engine, fixture, seeded, "a screen of new bubbles of 4096-byte texts", 80, 0,
                  Until::frame, -60, -60, created));
    std::printf("  (at least %d bubbles made by each jump)\n", created);
    // Forty of them at once, in a window as tall as they are: their making and layout alone,
    // without the frame of a window that no screen holds.
    Figure forty = bubbles(engine, fixture, seeded, "40 new bubbles of 4096-byte texts made", 80,
                           kLongBubblesHeight, Until::layout, -50, -60, created);
    if (created < 40) fail(QStringLiteral("a jump made only %1 bubbles").arg(created));
    print(forty);
    std::printf("  (at least %d bubbles made by each jump, %.2f ms each)\n", created,
                zb::bench::median(forty.total) / created);
  }
  return 0;
}
