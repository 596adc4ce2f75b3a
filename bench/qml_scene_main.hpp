#pragma once

// The entry point of the benchmarks that time a QML scene: the application on the offscreen
// platform, one scene made after it, then every registered benchmark.

#include <benchmark/benchmark.h>

#include <QtCore/QByteArray>
#include <QtCore/QUrl>
#include <QtCore/QtGlobal>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace zb::bench {

// The scene's root object made from `document` (read as if it stood at `address`); a scene that
// does not load ends the benchmark with the engine's errors.
inline std::unique_ptr<QObject> create_scene(QQmlEngine& engine, const QByteArray& document,
                                             const QUrl& address) {
  QQmlComponent component(&engine);
  component.setData(document, address);
  std::unique_ptr<QObject> root(component.create());
  if (!root) {
    std::fprintf(stderr, "the scene: %s\n", qPrintable(component.errorString()));
    std::exit(1);
  }
  return root;
}

// Runs the benchmarks with `current` pointing at the one `Scene`. With `software` the scene
// graph draws in software, as the interface tests draw.
template <typename Scene>
int run_scene_benchmarks(int argc, char** argv, Scene*& current, bool software) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (software && qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) {
    qputenv("QT_QUICK_BACKEND", "software");
  }
  QGuiApplication application(argc, argv);
  auto scene = std::make_unique<Scene>();
  current = scene.get();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  current = nullptr;
  return 0;
}

}  // namespace zb::bench
