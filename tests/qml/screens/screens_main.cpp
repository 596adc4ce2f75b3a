// zembrik-screens: the scenes of the interface as PNG files for visual review, drawn by the
// desktop's scene graph under a virtual display. Never part of the test run.
//
//   zembrik-screens OUTPUT_FOLDER [AREA...]
//
// Each scene is a document SCENES/<area>/<scene>.qml whose root object has a function
// prepare(backend, window), called on the main window over the backend double before each
// picture. Every scene is drawn in the dark and the light theme and in both languages, into
// OUTPUT_FOLDER/<area>/<scene>-<theme>-<language>.png. A scene that also has a function
// pointer(window) gives the points the pointer hovers over on the shown window, in order,
// before the picture.
// The exit status is 1 when a picture is
// missing, is not the window's size or holds a single colour; 3 when the scene graph reports
// an error (the caller then uses the software renderer).

#include <QtCore/QCommandLineParser>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QMouseEvent>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickWindow>
#include <cstdio>
#include <memory>

#include "bridge/network_guard.hpp"
#include "fake_chat_backend.hpp"

Q_IMPORT_QML_PLUGIN(Zembrik_Spike_plugin)

namespace {

constexpr const char* kMainDocument = "qrc:/qt/qml/Zembrik/Spike/qml/Main.qml";

void say(const QString& line) {
  std::fprintf(stderr, "%s\n", qPrintable(line));
}

// Runs the event loop until `done` holds or two seconds pass.
template <class Done>
bool spin_until(Done done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 2000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Moves the pointer over `window` to each of `steps`, {x, y} in window coordinates, with no
// button held: the hover states of what lies under it follow.
void hover_over(QQuickWindow* window, const QVariantList& steps) {
  for (const QVariant& step : steps) {
    const QVariantMap fields = step.toMap();
    const QPointF at(fields.value(QStringLiteral("x")).toDouble(),
                     fields.value(QStringLiteral("y")).toDouble());
    QMouseEvent event(QEvent::MouseMove, at, window->mapToGlobal(at), Qt::NoButton,
                      Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &event);
    QCoreApplication::processEvents();
  }
}

bool single_colour(const QImage& image) {
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) != first) return false;
    }
  }
  return true;
}

class SceneRunner {
 public:
  SceneRunner(QQmlEngine& engine, QDir output) : engine_(engine), output_(std::move(output)) {}

  bool scene_graph_failed() const { return scene_graph_failed_; }

  // Draws one scene in every theme and language; whether every picture is sound.
  bool draw(const QString& area, const QFileInfo& scene) {
    bool sound = true;
    for (const char* theme : {"dark", "light"}) {
      for (const char* language : {"ru", "en"}) {
        const QString name =
            QStringLiteral("%1/%2-%3-%4.png")
                .arg(area, scene.completeBaseName(), QLatin1String(theme), QLatin1String(language));
        const QString problem =
            draw_one(scene, QLatin1String(theme), QLatin1String(language), output_.filePath(name));
        say((problem.isEmpty() ? QStringLiteral("wrote ") : QStringLiteral("FAILED ")) + name +
            (problem.isEmpty() ? QString() : QStringLiteral(": ") + problem));
        sound = sound && problem.isEmpty();
        if (scene_graph_failed_) return false;
      }
    }
    return sound;
  }

 private:
  QQmlEngine& engine_;
  QDir output_;
  bool scene_graph_failed_ = false;

  QString draw_one(const QFileInfo& scene, const QString& theme, const QString& language,
                   const QString& path) {
    QQmlComponent main(&engine_, QUrl(QString::fromLatin1(kMainDocument)));
    std::unique_ptr<QObject> root(main.create());
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    if (!window) return QStringLiteral("the main document: ") + main.errorString();
    QObject::connect(window, &QQuickWindow::sceneGraphError, window,
                     [this](QQuickWindow::SceneGraphError, const QString& message) {
                       say(QStringLiteral("scene graph error: ") + message);
                       scene_graph_failed_ = true;
                     });
    auto* backend = window->findChild<FakeChatBackend*>();
    if (!backend) return QStringLiteral("the main document made no backend double");

    QQmlComponent scene_component(&engine_, QUrl::fromLocalFile(scene.absoluteFilePath()));
    std::unique_ptr<QObject> prepared(scene_component.create());
    if (!prepared) return QStringLiteral("the scene: ") + scene_component.errorString();
    backend->setTheme(theme);
    backend->setLanguage(language);
    QMetaObject::invokeMethod(prepared.get(), "prepare",
                              Q_ARG(QVariant, QVariant::fromValue<QObject*>(backend)),
                              Q_ARG(QVariant, QVariant::fromValue<QObject*>(window)));
    window->show();
    bool swapped = false;
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] { swapped = true; });
    window->update();
    if (!spin_until([&] { return swapped || scene_graph_failed_; }) || scene_graph_failed_) {
      return QStringLiteral("the window never drew");
    }
    if (prepared->metaObject()->indexOfMethod("pointer(QVariant)") >= 0) {
      QVariant steps;
      QMetaObject::invokeMethod(prepared.get(), "pointer", Q_RETURN_ARG(QVariant, steps),
                                Q_ARG(QVariant, QVariant::fromValue<QObject*>(window)));
      hover_over(window, steps.toList());
      // Hover follows the pointer with the next frame.
      swapped = false;
      window->update();
      if (!spin_until([&] { return swapped || scene_graph_failed_; }) || scene_graph_failed_) {
        return QStringLiteral("the window never drew after the pointer moved");
      }
    }
    const QImage picture = window->grabWindow();
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (picture.isNull() || !picture.save(path, "PNG")) return QStringLiteral("not written");
    const QImage written(path);
    const QSize expected = window->size() * window->devicePixelRatio();
    if (written.size() != expected) {
      return QStringLiteral("%1x%2 instead of the window's %3x%4")
          .arg(written.width())
          .arg(written.height())
          .arg(expected.width())
          .arg(expected.height());
    }
    if (single_colour(written)) return QStringLiteral("a single colour");
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication application(argc, argv);
  QCommandLineParser parser;
  parser.addPositionalArgument(QStringLiteral("output"), QStringLiteral("folder of the pictures"));
  parser.addPositionalArgument(QStringLiteral("areas"), QStringLiteral("areas to draw (all)"));
  parser.process(application);
  QStringList arguments = parser.positionalArguments();
  if (arguments.isEmpty()) {
    say(QStringLiteral("usage: zembrik-screens OUTPUT_FOLDER [AREA...]"));
    return 64;
  }
  const QDir output(arguments.takeFirst());
  const QDir scenes(QStringLiteral(ZB_SCENES_DIR));
  QStringList areas = arguments;
  if (areas.isEmpty()) areas = scenes.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);

  QQmlEngine engine;
  zb::bridge::set_up_engine(engine);
  SceneRunner runner(engine, output);
  bool sound = true;
  for (const QString& area : areas) {
    const QFileInfoList files =
        QDir(scenes.filePath(area))
            .entryInfoList({QStringLiteral("*.qml")}, QDir::Files, QDir::Name);
    if (files.isEmpty()) {
      say(QStringLiteral("no scenes in area ") + area);
      sound = false;
    }
    for (const QFileInfo& scene : files) {
      sound = runner.draw(area, scene) && sound;
      if (runner.scene_graph_failed()) return 3;
    }
  }
  return sound ? 0 : 1;
}
